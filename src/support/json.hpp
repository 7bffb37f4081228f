#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace quorvane::support {

// A parsed or to-be-written JSON value. Objects keep their members in document order,
// duplicate keys included, so that record decoding can let the later occurrence win.
struct JsonValue {
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  using Member = std::pair<std::string, JsonValue>;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  // A String's text. A Double read from an integer literal beyond the 64-bit ranges keeps the
  // literal here, and the writer puts it out as it is.
  std::string str;
  // A String read from text that held bytes that are not UTF-8 or an unpaired surrogate
  // escape, each read as U+FFFD: `str` is not the text that was written.
  bool replaced = false;
  std::vector<JsonValue> array;
  std::vector<Member> object;

  static JsonValue null() { return {}; }
  static JsonValue makeBool(bool b);
  static JsonValue makeInt(std::int64_t v);
  static JsonValue makeDouble(double v);
  static JsonValue makeString(std::string s);
  static JsonValue makeArray(std::vector<JsonValue> items = {});
  static JsonValue makeObject(std::vector<Member> members = {});

  bool isNull() const { return kind == Kind::Null; }
  bool isNumber() const { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Double; }
  bool isString() const { return kind == Kind::String; }
  bool isArray() const { return kind == Kind::Array; }
  bool isObject() const { return kind == Kind::Object; }
  // The numeric value as a double (0 for non-numbers).
  double asDouble() const;
  // The last member with exactly this key, or nullptr.
  const JsonValue* find(std::string_view key) const;
  // Sets `key` (replacing every existing member of that exact key) to `value`.
  void set(std::string key, JsonValue value);
  // What toAny does with integer literals.
  enum class Integers { ToDouble, Keep };
  // The value as a document of no fixed type: objects keep only the last occurrence of each
  // key, and every number becomes a double, or with Integers::Keep every number but an integer
  // literal, which keeps its exact value.
  JsonValue toAny(Integers integers = Integers::ToDouble) const;
  // Name of the kind as used in messages ("string", "number", "object", ...).
  static const char* kindName(Kind k);
};

// Parses a whole document: exactly one JSON value with only white space around it.
// Invalid UTF-8 and lone surrogate escapes inside strings read as U+FFFD (and mark the string
// `replaced`); a byte-order mark and nesting deeper than 10000 levels are errors.
Result<JsonValue> parseJson(std::string_view text);

// Parses the first JSON value of `text`; anything after it is not read.
Result<JsonValue> parseFirstJsonValue(std::string_view text);

// Receives a document's parse events in order, for readers that build compact structures of
// their own instead of a tree. `scalar` gets every null, bool, number and string value.
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual void scalar(JsonValue&& v) = 0;
  virtual void startObject() = 0;
  virtual void key(std::string& key) = 0;
  virtual void endObject() = 0;
  virtual void startArray() = 0;
  virtual void endArray() = 0;
};

// Parses a whole document as parseJson does (same repairs, limits and errors), handing its
// events to `events` as they come instead of building a tree.
Result<void> parseJsonEvents(std::string_view text, JsonEvents& events);

// The same for the document that the rest of the open file `fd` (opened as `path`, see
// openRegularFile) holds, read once, in pieces, repaired as the pieces arrive. Fails with
// "read PATH: reason" or the parser's error.
Result<void> parseJsonFileEvents(int fd, const std::string& path, JsonEvents& events);

// Hands out a text piece by piece, for a parser that reads a document while it arrives.
class JsonSource {
 public:
  virtual ~JsonSource() = default;
  // The next piece of the text, valid until the next call; empty at the end of the text.
  virtual std::string_view nextPiece() = 0;
};

// Parses the first JSON value of the text that `source` hands out, as parseFirstJsonValue
// does (same repairs, limits and errors), handing its events to `events` as they come: only
// a few pieces are held at a time, whatever the length of the text.
Result<void> parseFirstJsonValueEvents(JsonSource& source, JsonEvents& events);

// The form in which record decoding compares keys: two keys match a field alike when their
// folded forms are equal.
std::string foldRecordKey(std::string_view key);

// The kind of a value as decoding errors name it ("number" for every number).
const char* jsonKindName(const JsonValue& v);

// The decoder's error for a value of the wrong type for the field `key`.
Error jsonTypeError(const JsonValue& v, std::string_view key, std::string_view wanted);

// Decodes a JSON object into the fields of a record: a member's key matches a field's key
// exactly or, failing that, without regard to ASCII letter case; a later member overwrites an
// earlier one; null leaves a field as it is (a map field: no map); a value of the wrong type
// fails the decoding.
class RecordDecoder {
 public:
  RecordDecoder& field(std::string_view key, std::string& out);
  // Accepts only integer literals within the signed 64-bit range.
  RecordDecoder& field(std::string_view key, std::int64_t& out);
  // A JSON object of strings; `present` is set when the member held an object. A null member
  // leaves no map, also after an earlier member of that key.
  RecordDecoder& field(std::string_view key, std::map<std::string, std::string>& out,
                       bool& present);
  // Any value, handed to `decode` (not called for null).
  RecordDecoder& custom(std::string_view key, std::function<Result<void>(const JsonValue&)> decode);
  // A JSON array of records, each decoded with the fields that `bind(decoder, record)` binds.
  // `typeName` names the element type in errors.
  template <class T, class Bind>
  RecordDecoder& records(std::string_view key, std::vector<T>& out, std::string_view typeName,
                         Bind bind) {
    std::string k(key), wanted = "[]" + std::string(typeName);
    return custom(key, [&out, k, wanted, bind](const JsonValue& v) -> Result<void> {
      if (!v.isArray()) return fail(jsonTypeError(v, k, wanted));
      out.clear();
      out.reserve(v.array.size());
      for (const auto& entry : v.array) {
        T record;
        RecordDecoder d;
        bind(d, record);
        TRY(d.decode(entry));
        out.push_back(std::move(record));
      }
      return {};
    });
  }

  // Fails unless `v` is an object or null (null decodes to nothing).
  Result<void> decode(const JsonValue& v) const;

 private:
  struct Binding {
    std::string key;
    std::function<Result<void>(const JsonValue&)> decode;
    bool takesNull = false;  // decode is called for null too
  };
  std::vector<Binding> bindings_;
};

}  // namespace quorvane::support
