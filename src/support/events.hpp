#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/console.hpp"
#include "support/json.hpp"

namespace quorvane::support {

// The version of the event schema, written as "v" on every event.
inline constexpr int kEventsVersion = 1;

// The machine-readable form of a command's output (--json): JSON Lines on standard output,
// one compact object per event with its "type", "v" and the event's own fields.
class Events {
 public:
  explicit Events(Console& out) : out_(out) {}

  // Writes one event. A field named "type" or "v" is replaced by the event's own.
  void emit(std::string_view type, std::vector<JsonValue::Member> fields = {});

 private:
  Console& out_;
};

// Shorthands for the fields of an event.
inline JsonValue::Member field(std::string name, std::string value) {
  return {std::move(name), JsonValue::makeString(std::move(value))};
}
inline JsonValue::Member field(std::string name, const char* value) {
  return {std::move(name), JsonValue::makeString(value)};
}
inline JsonValue::Member field(std::string name, std::int64_t value) {
  return {std::move(name), JsonValue::makeInt(value)};
}
inline JsonValue::Member field(std::string name, int value) {
  return {std::move(name), JsonValue::makeInt(value)};
}
inline JsonValue::Member field(std::string name, std::size_t value) {
  return {std::move(name), JsonValue::makeInt(static_cast<std::int64_t>(value))};
}

}  // namespace quorvane::support
