#pragma once

#include <string>

#include "support/error.hpp"
#include "support/json.hpp"

namespace quorvane::support {

enum class JsonStyle {
  // Local records: two-space indentation, members in the order given, "{}" for an empty
  // object, no newline at the end.
  Indented,
  // Documents and request bodies: no white space, object keys in ascending byte order at
  // every depth (the later of duplicate keys wins).
  Compact,
};

// Writes `v`. Strings escape '"', '\\', control characters, "<", ">", "&", U+2028 and U+2029;
// each byte that is not valid UTF-8 becomes \ufffd. Doubles are written in their shortest
// round-trip form, plain from 1e-6 up to (not including) 1e21, else with an exponent
// ("1e+21", "1.5e-7"). Fails for NaN and infinities.
Result<std::string> writeJson(const JsonValue& v, JsonStyle style);

// Appends `s` as a quoted JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view s);

// The shortest round-trip text of a finite double in the form above.
std::string formatJsonDouble(double d);

}  // namespace quorvane::support
