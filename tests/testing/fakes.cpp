/*
 * Scripted console input and an environment held in a map, which let a test run without the real
 * terminal or the process's own variables.
 */
#include "testing/fakes.hpp"

namespace quorvane::testing {

std::optional<std::string> BufferConsole::readLine() {
  if (cutRead && cutRead()) return std::nullopt;
  if (pos_ >= input_.size()) return std::nullopt;
  auto nl = input_.find('\n', pos_);
  // The newline stays in the line: "a\nb" is read as "a\n", then "b", then nullopt.
  std::size_t end = nl == std::string::npos ? input_.size() : nl + 1;
  std::string line = input_.substr(pos_, end - pos_);
  pos_ = end;
  return line;
}
std::vector<std::string> MapEnv::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

std::optional<std::string> MapEnv::get(const std::string& name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::testing
