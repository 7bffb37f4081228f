#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorvane::support {

// Environment variables, behind a seam so tests can set them per call.
class Env {
 public:
  virtual ~Env() = default;
  // The variable's value, or nullopt when it is not set.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // Every variable as "NAME=value", the environment handed to child processes.
  virtual std::vector<std::string> entries() const = 0;
  // The user's home directory from HOME (USERPROFILE on Windows); an error when it is unset or
  // empty.
  Result<std::string> homeDir() const;
};

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> get(const std::string& name) const override;
  std::vector<std::string> entries() const override;
};

// The CA bundle files of the usual system layouts, in the order they are tried: Debian,
// Ubuntu, Arch and Gentoo; Fedora and RHEL 6; openSUSE; OpenELEC; CentOS and RHEL 7; Alpine.
// Empty on Windows, where TLS trusts the system's certificate store.
std::span<const std::string_view> systemCaBundles();

// The program's command-line arguments after its name, in UTF-8: `argv` as it is on POSIX; on
// Windows the wide command line split by the system's rules, since `argv` there holds the text
// in the console's code page.
std::vector<std::string> programArguments(int argc, char** argv);

// The current user's static proxy settings on Windows (Settings > Network > Proxy, "Internet
// Options"): `proxy` is "host:port" for every scheme or a list "http=host:port;https=...",
// `bypass` the hosts to reach directly, separated by ';' or blanks, with `*` wildcards and
// "<local>". Nullopt when no proxy is set, and always on POSIX, where programs take the proxy
// from the environment. Automatic detection and configuration scripts are not evaluated.
struct SystemProxy {
  std::string proxy;
  std::string bypass;
};
std::optional<SystemProxy> systemProxySettings();

}  // namespace quorvane::support
