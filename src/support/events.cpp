#include "support/events.hpp"

#include <utility>

#include "support/json_writer.hpp"

namespace quorvane::support {

void Events::emit(std::string_view type, std::vector<JsonValue::Member> fields) {
  JsonValue event = JsonValue::makeObject(std::move(fields));
  event.set("type", JsonValue::makeString(std::string(type)));
  event.set("v", JsonValue::makeInt(kEventsVersion));
  // Every value here is a string, integer, list or object: none lacks a JSON form.
  auto line = writeJson(event, JsonStyle::Compact);
  if (line) out_.out(*line + "\n");
}

}  // namespace quorvane::support
