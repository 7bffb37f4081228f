#include "support/env.hpp"

#include <cstdlib>

namespace quorvane::support {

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

std::optional<std::string> MapEnv::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::support
