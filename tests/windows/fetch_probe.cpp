// A small Windows program that proves the cross toolchain: it fetches one URL with the static
// libcurl (Schannel, nghttp2) and prints the HTTP status, the body size and libcurl's version.
// Exit status 0 when the answer is 200.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>

namespace {

size_t countBytes(char* /*data*/, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: fetch_probe URL\n", stderr);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_ALL);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("libcurl %s, %s, http2=%s\n", info->version, info->ssl_version,
              (info->features & CURL_VERSION_HTTP2) != 0 ? "yes" : "no");
  CURL* h = curl_easy_init();
  size_t bytes = 0;
  curl_easy_setopt(h, CURLOPT_URL, argv[1]);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, countBytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  if (rc != CURLE_OK) {
    std::printf("error: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  std::printf("status %ld, %zu bytes\n", status, bytes);
  return status == 200 ? 0 : 1;
}
