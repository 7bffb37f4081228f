#include "support/json.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>

#include "support/fs.hpp"
#include "support/text.hpp"

namespace quorvane::support {

namespace {

// Deep enough for every real document, shallow enough that no hostile one exhausts the stack
// (docs/compatibility.md).
constexpr std::size_t kMaxDepth = 10000;

// Reads "\uXXXX" at s[i]; returns the code unit or -1.
int readEscapeUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = hexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// How far a scan of a text's strings has come, and which strings it rewrote: their ordinals in
// document order (keys included, counted from 0), ascending. The parser meets the strings in the
// same order, so that it can tell which ones do not hold the text that was written.
struct StringScan {
  bool inString = false;  // whether the text scanned so far ends inside a string
  std::size_t opened = 0;
  std::vector<std::size_t> rewritten;
};

// Scans `s` from where `scan` stands and calls replace(at, len, with) for each span inside a
// string that must be rewritten so that the strict parser accepts what the reading rules
// accept: every byte that is not valid UTF-8 and every lone surrogate escape becomes U+FFFD.
// Unless `last`, it stops before an escape or a UTF-8 sequence that the end of `s` may cut
// short. Returns where it stopped.
template <class Replace>
std::size_t scanStrings(std::string_view s, StringScan& scan, bool last, Replace&& replace) {
  auto rewrite = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (scan.rewritten.empty() || scan.rewritten.back() != scan.opened - 1) {
      scan.rewritten.push_back(scan.opened - 1);
    }
    replace(at, len, with);
  };
  bool& inString = scan.inString;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (!inString || c == '"') {
      if (c == '"') {
        inString = !inString;
        if (inString) ++scan.opened;
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      if (!last && i + 12 > s.size()) break;  // an escape, or a pair of them, may go on
      const int unit = readEscapeUnit(s, i);
      if (unit < 0) {  // an ordinary escape (or a broken one the parser will reject)
        i += (i + 1 < s.size()) ? 2 : 1;
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int next = readEscapeUnit(s, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 12;
          continue;
        }
      } else if (unit < 0xDC00 || unit > 0xDFFF) {
        i += 6;
        continue;
      }
      rewrite(i, 6, "\\ufffd");
      i += 6;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
      continue;
    }
    if (!last && i + 4 > s.size()) break;  // a UTF-8 sequence may go on
    if (Utf8Char ch = decodeUtf8(s, i); ch.valid) {
      i += ch.len;
      continue;
    }
    rewrite(i, 1, "\xEF\xBF\xBD");
    ++i;
  }
  return i;
}

// The whole text with its strings repaired by scanStrings, which notes in `scan` the strings
// it rewrote. Returns false (leaving `out` untouched) when nothing needs rewriting.
bool repairStrings(std::string_view s, std::string& out, StringScan& scan) {
  bool changed = false;
  std::size_t copied = 0;
  scanStrings(s, scan, true, [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!changed) {
      out.reserve(s.size() + 16);
      changed = true;
    }
    out.append(s.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
  });
  if (changed) out.append(s.substr(copied));
  return changed;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kByteOrderMarkError =
    "json: invalid character U+FEFF (byte-order mark) looking for beginning of value";

// repairStrings for a text that arrives in pieces: each piece is rewritten as far as it can be
// decided, and the few bytes that may belong to an escape or a UTF-8 sequence continuing in the
// next piece are held back until then. The result equals repairStrings of the whole text.
class StreamingRepair {
 public:
  // Appends what can be decided of the text so far, repaired, to `out`; with `last`, all of
  // it. Fails for a text that begins with a byte-order mark.
  Result<void> feed(std::string_view piece, bool last, std::string& out) {
    std::string s = std::move(carry_);
    carry_.clear();
    s.append(piece);
    if (!checkedStart_) {
      if (s.size() < kByteOrderMark.size() && !last) {
        carry_ = std::move(s);
        return {};
      }
      checkedStart_ = true;
      if (s.starts_with(kByteOrderMark)) return fail(std::string(kByteOrderMarkError));
    }
    std::size_t copied = 0;
    const std::size_t stop =
        scanStrings(s, scan_, last, [&](std::size_t at, std::size_t len, std::string_view with) {
          out.append(s, copied, at - copied);
          out.append(with);
          copied = at + len;
        });
    out.append(s, copied, stop - copied);
    carry_ = s.substr(stop);
    return {};
  }

  // The ordinals of the strings rewritten so far (see StringScan).
  const std::vector<std::size_t>& rewritten() const { return scan_.rewritten; }

 private:
  std::string carry_;
  StringScan scan_;
  bool checkedStart_ = false;
};

std::string cleanParserMessage(const std::string& what) {
  // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
  if (!what.empty() && what[0] == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) return "json: " + what.substr(end + 2);
  }
  return "json: " + what;
}

// A number the parser read as a double. An integer literal (too large for 64 bits, or it
// would have been read as an integer) keeps its text, so that its exact value can be written.
JsonValue parsedDouble(double val, const std::string& literal) {
  JsonValue v = JsonValue::makeDouble(val);
  const std::string_view digits = std::string_view(literal).substr(literal.starts_with('-'));
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    v.str = literal;
  }
  return v;
}

// The parser's events that both receivers below handle alike: every scalar becomes a
// JsonValue handed to Derived::value, nesting deeper than kMaxDepth fails, and a parse error
// keeps the parser's message.
template <class Derived>
class SaxReceiver : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return self().value(JsonValue{}); }
  bool boolean(bool val) override { return self().value(JsonValue::makeBool(val)); }
  bool number_integer(number_integer_t val) override {
    return self().value(JsonValue::makeInt(val));
  }
  bool number_unsigned(number_unsigned_t val) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Uint;
    v.u = val;
    return self().value(std::move(v));
  }
  bool number_float(number_float_t val, const string_t& literal) override {
    return self().value(parsedDouble(val, literal));
  }
  bool string(string_t& val) override {
    JsonValue v = JsonValue::makeString(std::move(val));
    v.replaced = nextStringRewritten();
    return self().value(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = cleanParserMessage(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

  // The ordinals of the strings that the repair rewrote (see StringScan); it may still grow
  // while the parser runs, as the repair goes ahead of it.
  void setRewritten(const std::vector<std::size_t>* rewritten) { rewritten_ = rewritten; }

 private:
  friend Derived;
  SaxReceiver() = default;

  // Whether the document's next string, a key or a value, was rewritten by the repair.
  bool nextStringRewritten() {
    const std::size_t ordinal = stringsSeen_++;
    if (rewritten_ == nullptr) return false;
    while (nextRewritten_ < rewritten_->size() && (*rewritten_)[nextRewritten_] < ordinal) {
      ++nextRewritten_;
    }
    return nextRewritten_ < rewritten_->size() && (*rewritten_)[nextRewritten_] == ordinal;
  }

  // Whether one more level of nesting below `depth` is allowed; sets the error when not.
  bool mayOpen(std::size_t depth) {
    if (depth < kMaxDepth) return true;
    error_ = "json: exceeded max depth";
    return false;
  }

  Derived& self() { return static_cast<Derived&>(*this); }
  std::string error_;
  const std::vector<std::size_t>* rewritten_ = nullptr;
  std::size_t stringsSeen_ = 0;
  std::size_t nextRewritten_ = 0;
};

// Builds a JsonValue tree from the parser's events.
class TreeBuilder : public SaxReceiver<TreeBuilder> {
 public:
  bool start_object(std::size_t) override { return open(JsonValue::Kind::Object); }
  bool key(string_t& val) override {
    (void)nextStringRewritten();
    pendingKeys_.push_back(std::move(val));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonValue::Kind::Array); }
  bool end_array() override { return close(); }

  bool done() const { return haveRoot_ && stack_.empty(); }
  JsonValue takeRoot() { return std::move(root_); }

  bool value(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      haveRoot_ = true;
      return true;
    }
    JsonValue& top = stack_.back();
    if (top.kind == JsonValue::Kind::Array) {
      top.array.push_back(std::move(v));
    } else {
      top.object.emplace_back(std::move(pendingKeys_.back()), std::move(v));
      pendingKeys_.pop_back();
    }
    return true;
  }

 private:
  bool open(JsonValue::Kind k) {
    if (!mayOpen(stack_.size())) return false;
    JsonValue v;
    v.kind = k;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    return value(std::move(v));
  }

  std::vector<JsonValue> stack_;
  std::vector<std::string> pendingKeys_;
  JsonValue root_;
  bool haveRoot_ = false;
};

// Hands parse events on to a JsonEvents receiver, with the same depth limit as the tree.
class EventForwarder : public SaxReceiver<EventForwarder> {
 public:
  explicit EventForwarder(JsonEvents& events) : events_(events) {}
  bool start_object(std::size_t) override {
    if (!open()) return false;
    events_.startObject();
    return true;
  }
  bool key(string_t& val) override {
    (void)nextStringRewritten();
    events_.key(val);
    return true;
  }
  bool end_object() override {
    events_.endObject();
    return close();
  }
  bool start_array(std::size_t) override {
    if (!open()) return false;
    events_.startArray();
    return true;
  }
  bool end_array() override {
    events_.endArray();
    return close();
  }

  bool done() const { return done_; }

  bool value(JsonValue v) {
    events_.scalar(std::move(v));
    if (depth_ == 0) done_ = true;
    return true;
  }

 private:
  bool open() {
    if (!mayOpen(depth_)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 0) done_ = true;
    return true;
  }

  JsonEvents& events_;
  std::size_t depth_ = 0;
  bool done_ = false;
};

// Runs the parser over `text` with the repairs the reading rules ask for; `Handler` is a SAX
// receiver with error() and done().
template <class Handler>
Result<void> runParser(std::string_view text, bool wholeDocument, Handler& handler) {
  if (text.starts_with(kByteOrderMark)) {
    return fail(std::string(kByteOrderMarkError));
  }
  std::string repaired;
  StringScan scan;
  if (repairStrings(text, repaired, scan)) text = repaired;
  handler.setRewritten(&scan.rewritten);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &handler,
                                      nlohmann::json::input_format_t::json, wholeDocument);
  if (!ok || !handler.done()) {
    if (!handler.error().empty()) return fail(handler.error());
    return fail("json: unexpected end of JSON input");
  }
  return {};
}

// The pieces of a JsonSource, repaired, for the parser to take byte by byte.
class SourceChunks {
 public:
  explicit SourceChunks(JsonSource& source) : source_(source) { fill(); }

  bool atEnd() const { return pos_ >= buf_.size(); }
  char current() const { return buf_[pos_]; }
  void advance() {
    if (++pos_ >= buf_.size()) fill();
  }
  Result<void> error() const {
    if (error_) return fail(*error_);
    return {};
  }
  const std::vector<std::size_t>& rewritten() const { return repair_.rewritten(); }

 private:
  void fill() {
    buf_.clear();
    pos_ = 0;
    while (buf_.empty() && !ended_) {
      std::string_view piece = source_.nextPiece();
      ended_ = piece.empty();
      if (auto r = repair_.feed(piece, ended_, buf_); !r) {
        error_ = r.error();
        ended_ = true;
        buf_.clear();
      }
    }
  }

  JsonSource& source_;
  StreamingRepair repair_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;
};

// An input iterator over SourceChunks; a default-made one is the end.
template <class Chunks>
class ChunkIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ChunkIterator() = default;
  explicit ChunkIterator(Chunks* chunks) : chunks_(chunks) {}
  char operator*() const { return chunks_->current(); }
  ChunkIterator& operator++() {
    chunks_->advance();
    return *this;
  }
  ChunkIterator operator++(int) {
    ChunkIterator old = *this;
    chunks_->advance();
    return old;
  }
  friend bool operator==(const ChunkIterator& a, const ChunkIterator& b) {
    return a.done() == b.done();
  }

 private:
  bool done() const { return chunks_ == nullptr || chunks_->atEnd(); }
  Chunks* chunks_ = nullptr;
};

// The pieces of an open file, read through one buffer. A read error ends the text early and
// is kept for error().
class FileSource : public JsonSource {
 public:
  FileSource(int fd, const std::string& path) : fd_(fd), path_(path), buf_(kSize) {}

  std::string_view nextPiece() override {
    auto n = readSome(fd_, path_, buf_);
    if (!n) {
      error_ = n.error();
      return {};
    }
    return {buf_.data(), *n};
  }
  Result<void> error() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  static constexpr std::size_t kSize = std::size_t{64} * 1024;
  int fd_;
  const std::string& path_;
  std::vector<char> buf_;
  std::optional<Error> error_;
};

// Parses the text that `source` hands out, repaired piece by piece, handing its events to
// `events`: the whole text as one document, or only its first value.
Result<void> parseSourceEvents(JsonSource& source, bool wholeDocument, JsonEvents& events) {
  SourceChunks chunks(source);
  EventForwarder forwarder(events);
  forwarder.setRewritten(&chunks.rewritten());
  bool ok =
      nlohmann::json::sax_parse(ChunkIterator<SourceChunks>(&chunks), ChunkIterator<SourceChunks>(),
                                &forwarder, nlohmann::json::input_format_t::json, wholeDocument);
  TRY(chunks.error());
  if (!ok || !forwarder.done()) {
    if (!forwarder.error().empty()) return fail(forwarder.error());
    return fail("json: unexpected end of JSON input");
  }
  return {};
}

Result<JsonValue> parse(std::string_view text, bool wholeDocument) {
  TreeBuilder builder;
  TRY(runParser(text, wholeDocument, builder));
  return builder.takeRoot();
}

// A key in one letter case: ASCII letters upper-cased, and the two non-ASCII letters whose
// case partners are ASCII (long s U+017F, Kelvin sign U+212A) turned into "S" and "K".
// Stored files and platform answers are read with this rule (docs/compatibility.md).
std::string foldKey(std::string_view key) {
  std::string out = asciiUpper(key);
  for (auto [from, to] : {std::pair{"\xC5\xBF", "S"}, std::pair{"\xE2\x84\xAA", "K"}}) {
    for (auto pos = out.find(from); pos != std::string::npos; pos = out.find(from, pos + 1)) {
      out.replace(pos, std::strlen(from), to);
    }
  }
  return out;
}

const char* describe(const JsonValue& v) {
  return v.isNumber() ? "number" : JsonValue::kindName(v.kind);
}

}  // namespace

JsonValue JsonValue::makeBool(bool b) {
  JsonValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
JsonValue JsonValue::makeInt(std::int64_t x) {
  JsonValue v;
  v.kind = Kind::Int;
  v.i = x;
  return v;
}
JsonValue JsonValue::makeDouble(double x) {
  JsonValue v;
  v.kind = Kind::Double;
  v.d = x;
  return v;
}
JsonValue JsonValue::makeString(std::string s) {
  JsonValue v;
  v.kind = Kind::String;
  v.str = std::move(s);
  return v;
}
JsonValue JsonValue::makeArray(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind = Kind::Array;
  v.array = std::move(items);
  return v;
}
JsonValue JsonValue::makeObject(std::vector<Member> members) {
  JsonValue v;
  v.kind = Kind::Object;
  v.object = std::move(members);
  return v;
}

double JsonValue::asDouble() const {
  switch (kind) {
    case Kind::Int:
      return static_cast<double>(i);
    case Kind::Uint:
      return static_cast<double>(u);
    case Kind::Double:
      return d;
    default:
      return 0;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  // The last of equal keys wins.
  for (const auto& [name, value] : std::views::reverse(object)) {
    if (name == key) return &value;
  }
  return nullptr;
}

void JsonValue::set(std::string key, JsonValue value) {
  std::erase_if(object, [&](const Member& m) { return m.first == key; });
  object.emplace_back(std::move(key), std::move(value));
}

JsonValue JsonValue::toAny(Integers integers) const {
  switch (kind) {
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double:
      if (integers == Integers::Keep) return *this;
      return makeDouble(asDouble());
    case Kind::Array: {
      JsonValue v = makeArray();
      v.array.reserve(array.size());
      for (const auto& item : array) v.array.push_back(item.toAny(integers));
      return v;
    }
    case Kind::Object: {
      std::map<std::string, const JsonValue*> last;
      for (const auto& [k, val] : object) last[k] = &val;
      JsonValue v = makeObject();
      v.object.reserve(last.size());
      for (const auto& [k, val] : last) v.object.emplace_back(k, val->toAny(integers));
      return v;
    }
    default:
      return *this;
  }
}

const char* JsonValue::kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

Result<JsonValue> parseJson(std::string_view text) { return parse(text, true); }

Result<JsonValue> parseFirstJsonValue(std::string_view text) { return parse(text, false); }

Result<void> parseJsonEvents(std::string_view text, JsonEvents& events) {
  EventForwarder forwarder(events);
  return runParser(text, true, forwarder);
}

Result<void> parseJsonFileEvents(int fd, const std::string& path, JsonEvents& events) {
  FileSource source(fd, path);
  auto parsed = parseSourceEvents(source, true, events);
  TRY(source.error());
  return parsed;
}

Result<void> parseFirstJsonValueEvents(JsonSource& source, JsonEvents& events) {
  return parseSourceEvents(source, false, events);
}

std::string foldRecordKey(std::string_view key) { return foldKey(key); }

const char* jsonKindName(const JsonValue& v) { return describe(v); }

Error jsonTypeError(const JsonValue& v, std::string_view key, std::string_view wanted) {
  std::string msg = "json: cannot decode ";
  msg += describe(v);
  msg += " into field \"";
  msg += key;
  msg += "\" of type ";
  msg += wanted;
  return Error(std::move(msg));
}

RecordDecoder& RecordDecoder::field(std::string_view key, std::string& out) {
  std::string k(key);
  return custom(key, [&out, k](const JsonValue& v) -> Result<void> {
    if (!v.isString()) return fail(jsonTypeError(v, k, "string"));
    out = v.str;
    return {};
  });
}

RecordDecoder& RecordDecoder::field(std::string_view key, std::int64_t& out) {
  std::string k(key);
  return custom(key, [&out, k](const JsonValue& v) -> Result<void> {
    if (v.kind == JsonValue::Kind::Int) {
      out = v.i;
      return {};
    }
    if (v.kind == JsonValue::Kind::Uint &&
        v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.u);
      return {};
    }
    return fail(jsonTypeError(v, k, "int64"));
  });
}

RecordDecoder& RecordDecoder::field(std::string_view key, std::map<std::string, std::string>& out,
                                    bool& present) {
  std::string k(key);
  custom(key, [&out, &present, k](const JsonValue& v) -> Result<void> {
    if (v.isNull()) {  // null means no map, also after an earlier occurrence of the key
      out.clear();
      present = false;
      return {};
    }
    if (!v.isObject()) return fail(jsonTypeError(v, k, "map of strings"));
    present = true;
    out.clear();  // a later occurrence of the key replaces the map, it does not add to it
    for (const auto& [mk, mv] : v.object) {
      if (mv.isNull()) {
        out[mk];
        continue;
      }
      if (!mv.isString()) return fail(jsonTypeError(mv, k, "map of strings"));
      out[mk] = mv.str;
    }
    return {};
  });
  bindings_.back().takesNull = true;
  return *this;
}

RecordDecoder& RecordDecoder::custom(std::string_view key,
                                     std::function<Result<void>(const JsonValue&)> decode) {
  bindings_.push_back(Binding{std::string(key), std::move(decode)});
  return *this;
}

Result<void> RecordDecoder::decode(const JsonValue& v) const {
  if (v.isNull()) return {};
  if (!v.isObject()) {
    return fail(std::string("json: cannot decode ") + describe(v) + " into a record");
  }
  for (const auto& [key, value] : v.object) {
    const Binding* match = nullptr;
    for (const auto& b : bindings_) {
      if (b.key == key) {
        match = &b;
        break;
      }
    }
    if (match == nullptr) {
      std::string folded = foldKey(key);
      for (const auto& b : bindings_) {
        if (foldKey(b.key) == folded) {
          match = &b;
          break;
        }
      }
    }
    if (match == nullptr || (value.isNull() && !match->takesNull)) continue;
    TRY(match->decode(value));
  }
  return {};
}

}  // namespace quorvane::support
