#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace quorvane::support {

// Environment variables, behind a seam so tests can set them per call.
class Env {
 public:
  virtual ~Env() = default;
  // The variable's value, or nullopt when it is not set.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // The user's home directory from HOME; an error when it is unset or empty.
  Result<std::string> homeDir() const;
};

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> get(const std::string& name) const override;
};

class MapEnv final : public Env {
 public:
  explicit MapEnv(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace quorvane::support
