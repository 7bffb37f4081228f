#include "support/env.hpp"

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>

#include "support/win32_text.hpp"
#else
#include <unistd.h>

#include <cstdlib>
#endif

namespace quorvane::support {

#ifdef _WIN32

std::span<const std::string_view> systemCaBundles() { return {}; }

std::optional<SystemProxy> systemProxySettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&config) == FALSE) return std::nullopt;
  std::optional<SystemProxy> out;
  if (config.lpszProxy != nullptr && *config.lpszProxy != L'\0') {
    out = SystemProxy{.proxy = toUtf8(config.lpszProxy),
                      .bypass = config.lpszProxyBypass != nullptr ? toUtf8(config.lpszProxyBypass)
                                                                  : std::string()};
  }
  // The strings are the caller's to free.
  for (LPWSTR s : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl}) {
    if (s != nullptr) GlobalFree(s);
  }
  return out;
}

// Windows keeps the user's home directory in USERPROFILE; HOME, which some shells set, is not
// the system's.
Result<std::string> Env::homeDir() const {
  auto home = get("USERPROFILE");
  if (!home || home->empty()) return fail("%USERPROFILE% is not defined");
  return *home;
}

// The wide-character calls: the narrow ones give the text in the console's code page, not UTF-8.
std::optional<std::string> ProcessEnv::get(const std::string& name) const {
  const std::wstring wide = toWide(name);
  std::wstring value;
  // The first call gives the size; the value may change in between, so ask until it fits.
  for (DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0); size != 0;) {
    value.resize(size);
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    if (n < size) {
      if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      value.resize(n);
      return toUtf8(value);
    }
    size = n;
  }
  return std::nullopt;
}

std::vector<std::string> programArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (args == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(toUtf8(args[i]));
  LocalFree(static_cast<HLOCAL>(args));
  return out;
}

std::vector<std::string> ProcessEnv::entries() const {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0';) {
    const std::wstring_view entry(e);
    // Entries named "=C:" and the like hold each drive's current directory, not variables.
    if (entry.front() != L'=') out.push_back(toUtf8(entry));
    e += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

#else

Result<std::string> Env::homeDir() const {
  auto home = get("HOME");
  if (!home || home->empty()) return fail("$HOME is not defined");
  return *home;
}

std::optional<std::string> ProcessEnv::get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> programArguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

std::optional<SystemProxy> systemProxySettings() { return std::nullopt; }

std::vector<std::string> ProcessEnv::entries() const {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::span<const std::string_view> systemCaBundles() {
  static constexpr std::string_view kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
  return kBundles;
}

#endif

}  // namespace quorvane::support
