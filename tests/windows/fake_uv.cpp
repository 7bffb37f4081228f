// A stand-in for uv in the Windows tests, as tests/testing/bin/uv is on Linux. Each call appends
// one line to %FAKE_UV_LOG%: "<working directory>|<arguments separated by single blanks>", the
// directory written with "/" as the program writes paths. A call whose "<directory> <arguments>"
// matches the pattern %FAKE_UV_FAIL% ("*" any text, "?" one character) exits with %FAKE_UV_EXIT%
// (default 1). With FAKE_UV_SAY=1 it writes one line to each of its standard output and standard
// error. Without any of them it does nothing and succeeds, so that init and update-stub go their
// usual way under wine.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

std::string env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v == nullptr ? std::string() : utf8(v);
}

// Shell-style matching of the whole text: "*" any run of characters, "?" one.
bool matches(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') return matches(pattern + 1, text) || (*text && matches(pattern, text + 1));
  if (*text == '\0') return false;
  return (*pattern == '?' || *pattern == *text) && matches(pattern + 1, text + 1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t cwd[32768];
  const DWORD n = GetCurrentDirectoryW(32768, cwd);
  std::string dir = n > 0 && n < 32768 ? utf8(cwd) : std::string();
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + utf8(argv[i]);

  if (const std::string log = env(L"FAKE_UV_LOG"); !log.empty()) {
    const int wn = MultiByteToWideChar(CP_UTF8, 0, log.c_str(), -1, nullptr, 0);
    std::wstring wlog(static_cast<std::size_t>(wn), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, log.c_str(), -1, wlog.data(), wn);
    if (FILE* f = _wfopen(wlog.c_str(), L"ab")) {
      const std::string line = dir + "|" + args + "\n";
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  if (env(L"FAKE_UV_SAY") == "1") {
    std::printf("uv stdout: %s\n", args.c_str());
    std::fprintf(stderr, "uv stderr: %s\n", args.c_str());
  }
  if (const std::string fail = env(L"FAKE_UV_FAIL"); !fail.empty()) {
    if (matches(fail.c_str(), (dir + " " + args).c_str())) {
      const std::string code = env(L"FAKE_UV_EXIT");
      return code.empty() ? 1 : std::atoi(code.c_str());
    }
  }
  return 0;
}
