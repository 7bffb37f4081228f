// A stand-in for uv in the Windows end-to-end tests, as tests/testing/bin/uv is on Linux: it
// does nothing and succeeds, so that init and update-stub go their usual way under wine.
int main() { return 0; }
