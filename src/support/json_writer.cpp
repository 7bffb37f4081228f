/*
 * Serialises a JsonValue tree by recursive descent, appending all text to one string while each
 * level passes its depth down for indentation. The style decides the white space and also which
 * object members are written and in what order. An error raised deep in the tree travels up
 * through every TRY, so a caller receives either the whole text or the error. String escaping and
 * number formatting are free functions that keep no state between calls.
 */
#include "support/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "support/text.hpp"

namespace quorvane::support {

namespace {

// Holds the text of one document: write appends to it, and take moves it out, so take comes last.
class Writer {
 public:
  explicit Writer(JsonStyle style) : style_(style) {}

  // `depth` is the level of the line on which the value begins. The caller has already written the
  // indentation, so nothing is put before the value itself.
  Result<void> write(const JsonValue& v, int depth) {
    switch (v.kind) {
      case JsonValue::Kind::Null:
        out_ += "null";
        return {};
      case JsonValue::Kind::Bool:
        out_ += v.boolean ? "true" : "false";
        return {};
      case JsonValue::Kind::Int:
        out_ += std::to_string(v.i);
        return {};
      case JsonValue::Kind::Uint:
        out_ += std::to_string(v.u);
        return {};
      case JsonValue::Kind::Double:
        // Tested before the finite check, so `d` plays no part when a literal is present.
        if (!v.str.empty()) {
          out_ += v.str;
          return {};
        }
        // JSON has no spelling for NaN or the infinities, so one such number fails the whole
        // document.
        if (!std::isfinite(v.d)) {
          return fail(std::string("json: unsupported value: ") +
                      (std::isnan(v.d) ? "NaN" : (v.d > 0 ? "+Inf" : "-Inf")));
        }
        out_ += formatJsonDouble(v.d);
        return {};
      case JsonValue::Kind::String:
        appendJsonString(out_, v.str);
        return {};
      case JsonValue::Kind::Array:
        return writeArray(v, depth);
      case JsonValue::Kind::Object:
        return writeObject(v, depth);
    }
    return {};
  }

  std::string take() { return std::move(out_); }

 private:
  // Indented style breaks the line and adds two spaces per level, so depth 2 gives four; otherwise
  // this adds nothing.
  void newline(int depth) {
    if (style_ != JsonStyle::Indented) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  Result<void> writeArray(const JsonValue& v, int depth) {
    // Returning early keeps an empty array as "[]" in indented style too, with no line break
    // between the brackets.
    if (v.array.empty()) {
      out_ += "[]";
      return {};
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : v.array) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      TRY(write(item, depth + 1));
    }
    // Back at the array's own depth, so the closing bracket lines up with the line that opened it.
    newline(depth);
    out_ += ']';
    return {};
  }

  Result<void> writeObject(const JsonValue& v, int depth) {
    std::vector<const JsonValue::Member*> members;
    if (style_ == JsonStyle::Compact) {
      // The map lets a later duplicate replace an earlier one and sorts keys by byte value:
      // {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}. Its keys are views into `v`, which stays
      // unchanged meanwhile.
      std::map<std::string_view, const JsonValue::Member*> last;
      for (const auto& m : v.object) last[m.first] = &m;
      for (const auto& [k, m] : last) members.push_back(m);
    } else {
      // Document order is kept here, duplicate keys included.
      for (const auto& m : v.object) members.push_back(&m);
    }
    if (members.empty()) {
      out_ += "{}";
      return {};
    }
    out_ += '{';
    bool first = true;
    for (const auto* m : members) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      appendJsonString(out_, m->first);
      out_ += style_ == JsonStyle::Indented ? ": " : ":";
      TRY(write(m->second, depth + 1));
    }
    newline(depth);
    out_ += '}';
    return {};
  }

  JsonStyle style_;
  std::string out_;
};

}  // namespace

// Appends `s` as a quoted JSON string. ASCII advances one byte at a time, anything else by the
// length decodeUtf8 reports.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // Safe to embed in HTML and script; the platform and stored files expect these
          // exact escapes (docs/compatibility.md).
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hexLower(s.substr(i, 1));
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Utf8Char ch = decodeUtf8(s, i);
    if (!ch.valid) {
      // Written as an ASCII escape, whereas a valid U+FFFD already in the text is copied as its
      // own bytes.
      out += "\\ufffd";
    } else if (ch.cp == 0x2028 || ch.cp == 0x2029) {
      // Legal unescaped in JSON, but older JavaScript treats both as line ends inside a string
      // literal.
      out += ch.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, ch.len));
    }
    i += ch.len;
  }
  out += '"';
}

// The one number form of rewritten model files, so that an unchanged document is written as
// the same bytes and keeps its content hash (docs/compatibility.md).
std::string formatJsonDouble(double d) {
  // The shortest round-trip digits come from the scientific form; plain notation is then laid
  // out by hand, padding with zeros rather than printing the double's exact binary value.
  char buf[64];
  // `d` must be finite: "inf" or "nan" would leave no exponent for std::stoi below. The longest
  // shortest-form double takes 24 characters, so the buffer always suffices.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  double a = std::fabs(d);
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  // Zero is excluded because it would otherwise pass the small-number test. The bounds are uneven:
  // 1e-6 is still written plainly as 0.000001, while 1e21 becomes "1e+21".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // to_chars writes at least two exponent digits ("1.5e-07"); drop the leading zero.
    std::string expText = sci.substr(e + 1);
    // Size 3 means a sign and two digits, so "-07" becomes "-7" while "+21" and "+100" stay whole.
    if (expText.size() == 3 && expText[1] == '0') expText.erase(1, 1);
    return mantissa + "e" + expText;
  }
  bool negative = mantissa[0] == '-';
  std::string digits;
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // Negative zero keeps its sign, so that it reads back as the same double.
  if (a == 0) return negative ? "-0" : "0";
  std::string out = negative ? "-" : "";
  int pointPos = exp10 + 1;  // digits before the decimal point
  // For 0.0015 the digits are "15" and the exponent is -3, so pointPos is -2 and two zeros follow
  // "0.".
  if (pointPos <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-pointPos), '0');
    out += digits;
  } else if (static_cast<std::size_t>(pointPos) >= digits.size()) {
    // A whole number: 1500 has digits "15" and pointPos 4, so two zeros are added and no point.
    out += digits;
    out.append(static_cast<std::size_t>(pointPos) - digits.size(), '0');
  } else {
    // The point falls inside the digits: "12345" with pointPos 3 gives 123.45.
    out += digits.substr(0, static_cast<std::size_t>(pointPos));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(pointPos));
  }
  return out;
}

// No newline is added after the value in either style.
Result<std::string> writeJson(const JsonValue& v, JsonStyle style) {
  Writer w(style);
  TRY(w.write(v, 0));
  return w.take();
}

}  // namespace quorvane::support
