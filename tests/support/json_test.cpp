/*
 * Checks JSON reading and writing by comparing exact text, values and error messages. On the tree
 * path parseJson builds a value, toAny() converts it and writeJson turns it back into text;
 * RecordDecoder instead copies a tree's members into a struct. On the event path PieceSource feeds
 * a reader piece by piece, and EventText or StringMarks collects the calls it makes. The tree path
 * is the reference for the streamed one, so the two must agree on values, repairs and errors.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/json_writer.hpp"

namespace quorvane::support {
namespace {

// A failure to parse or to write comes back as text with "error: " in front, so one table can hold
// good and bad input. toAny() is called without Integers::Keep, so large integers are rounded to a
// double here.
std::string compact(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return "error: " + v.error().message();
  auto w = writeJson(v->toAny(), JsonStyle::Compact);
  return w ? *w : "error: " + w.error().message();
}

// With Integers::Keep an integer literal is written with its exact value, however large;
// every other number takes the double form, as without it.
TEST(JsonWriterTest, IntegerLiteralsKeepTheirExactValue) {
  struct Case {
    std::string in, keep, toDouble;
  } cases[] = {
      {"[12345678901234567890,9007199254740993,-9223372036854775808,-9223372036854775809]",
       "[12345678901234567890,9007199254740993,-9223372036854775808,-9223372036854775809]",
       "[12345678901234567000,9007199254740992,-9223372036854776000,-9223372036854776000]"},
      {"[123456789012345678901234567890,-0,0]", "[123456789012345678901234567890,0,0]",
       "[1.2345678901234568e+29,0,0]"},
      {"[1.0,2E2,1e21,9007199254740993.0,-0.0]", "[1,200,1e+21,9007199254740992,-0]",
       "[1,200,1e+21,9007199254740992,-0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parseJson(c.in);
    ASSERT_TRUE(v);
    // The choice is made in toAny(), not in the parser, so one parsed value must still know the
    // exact literal and serve both forms.
    EXPECT_EQ(writeJson(v->toAny(JsonValue::Integers::Keep), JsonStyle::Compact).value(), c.keep);
    EXPECT_EQ(writeJson(v->toAny(), JsonStyle::Compact).value(), c.toDouble);
  }
}

// Keys come out sorted and the last of two equal keys wins. Plain digits are used up to 1e20 and
// down to 0.000001; 1e21 and 1e-7 take an exponent. The characters <, > and & are escaped, as are
// U+2028 and U+2029, while other non-ASCII text is written as itself.
TEST(JsonWriterTest, CompactFormTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"b":1,"a":[true,false,null],"c":{"z":1.0,"y":"x"}})",
       R"({"a":[true,false,null],"b":1,"c":{"y":"x","z":1}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[1E3,0.50,1.5e-7,1e21,1e20,0.000001,1e-7,-0.0,123456789012345678901,12.5,-0.25]",
       "[1000,0.5,1.5e-7,1e+21,100000000000000000000,0.000001,1e-7,-0,123456789012345680000,"
       "12.5,-0.25]"},
      {"[1e100, 5e-324, 1.7976931348623157e308]", "[1e+100,5e-324,1.7976931348623157e+308]"},
      {R"(["<a>&b", "\u2028\u2029", "tab\there", "\u0001\b\f", "\ud800", "é\u00e9"])",
       R"(["\u003ca\u003e\u0026b","\u2028\u2029","tab\there","\u0001\b\f","�","éé"])"},
      // Invalid bytes read as U+FFFD, which is then written as itself.
      {"\"bad \xff byte\"", "\"bad \xEF\xBF\xBD byte\""},
      {"[1e400]", "error: json: number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(compact(c.in), c.out);
  }
}

// The document goes to writeJson without toAny(), and its members keep the order they were given
// in: "version" stays before "n". An empty object stays on one line as {}, and & is escaped in
// keys too.
TEST(JsonWriterTest, IndentedRecordForm) {
  JsonValue files = JsonValue::makeObject({{"a&b.py", JsonValue::makeString("h1")}});
  JsonValue doc = JsonValue::makeObject({{"version", JsonValue::makeString("1.0")},
                                         {"n", JsonValue::makeInt(-5)},
                                         {"files", files},
                                         {"empty", JsonValue::makeObject()}});
  EXPECT_EQ(*writeJson(doc, JsonStyle::Indented),
            "{\n  \"version\": \"1.0\",\n  \"n\": -5,\n  \"files\": {\n    \"a\\u0026b.py\": "
            "\"h1\"\n  },\n  \"empty\": {}\n}");
}

TEST(JsonWriterTest, InvalidBytesInMemoryBecomeEscapes) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xc3
  // escape.
  EXPECT_EQ(*writeJson(JsonValue::makeString("a\xff\xc3"
                                             "b"),
                       JsonStyle::Compact),
            R"("a\ufffd\ufffdb")");
}

// JSON has no number form for these values, so the writer must return an error instead of text
// that no parser would accept.
TEST(JsonWriterTest, RefusesNaNAndInfinity) {
  auto r = writeJson(JsonValue::makeDouble(std::nan("")), JsonStyle::Compact);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
  EXPECT_FALSE(writeJson(JsonValue::makeDouble(std::numeric_limits<double>::infinity()),
                         JsonStyle::Compact));
}

// What decodeRec fills. The defaults are what a missing or null member leaves behind; mPresent
// tells a given map from one that was absent or null, which an empty m alone could not.
struct Rec {
  std::string s;
  std::int64_t n = 0;
  std::map<std::string, std::string> m;
  bool mPresent = false;
};

// The decoder writes into r through the references given to field(), so r has to exist until
// decode() is done. Syntax errors and type errors return through the same Result, and callers see
// only that decoding failed.
Result<Rec> decodeRec(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return std::unexpected(v.error());
  Rec r;
  RecordDecoder d;
  d.field("server_url", r.s).field("count", r.n).field("files", r.m, r.mPresent);
  if (auto res = d.decode(*v); !res) return std::unexpected(res.error());
  return r;
}

TEST(JsonReaderTest, RecordRules) {
  // With ok false, s and n are not compared. The integer limits are exact: 9223372036854775807
  // fits and one more is refused, as is 1.0 although it is whole. A top-level null counts as an
  // empty record, but a second value or a byte order mark is an error.
  struct Case {
    std::string in;
    bool ok;
    std::string s;
    std::int64_t n;
  } cases[] = {
      {R"({"server_url":"a","count":3})", true, "a", 3},
      {R"({"SERVER_URL":"a"})", true, "a", 0},                   // case-insensitive
      {R"({"server_url":"a","SERVER_URL":"b"})", true, "b", 0},  // later wins
      {R"({"SERVER_URL":"b","server_url":"a"})", true, "a", 0},
      {"{\"\u017Ferver_url\":\"a\"}", true, "a", 0},          // long s is a letter case of s
      {R"({"server_url":null,"other":[1,2]})", true, "", 0},  // null, unknown key
      {"null", true, "", 0},
      {" {} \n", true, "", 0},
      {R"({"count":9223372036854775807})", true, "", 9223372036854775807},
      {R"({"count":-9223372036854775808})", true, "", std::numeric_limits<std::int64_t>::min()},
      {R"({"count":9223372036854775808})", false, "", 0},
      {R"({"count":1.0})", false, "", 0},
      {R"({"count":"1"})", false, "", 0},
      {R"({"server_url":5})", false, "", 0},
      {"[]", false, "", 0},
      {"{} {}", false, "", 0},
      {"", false, "", 0},
      {"{\"server_url\":\"a\"", false, "", 0},
      {"\xEF\xBB\xBF{}", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = decodeRec(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->s, c.s);
      EXPECT_EQ(r->n, c.n);
    }
  }
}

// Map values must be strings, so a number inside "files" fails the whole decode, while null in
// place of the map is accepted and leaves mPresent false.
TEST(JsonReaderTest, MapFieldAndPresence) {
  auto r = decodeRec(R"({"files":{"b":"2","a":"1"}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->mPresent);
  EXPECT_EQ(r->m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(decodeRec(R"({"files":{"a":1}})"));
  auto absent = decodeRec(R"({"files":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->mPresent);
}

// Reading stops at the end of the first value, so the garbage after it raises no error. There must
// be a value, though: empty text and text that starts with something else still fail.
TEST(JsonReaderTest, FirstValueIgnoresTheRest) {
  auto v = parseFirstJsonValue(R"({"latest":"1"} trailing garbage {)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("latest")->str, "1");
  EXPECT_FALSE(parseFirstJsonValue(""));
  EXPECT_FALSE(parseFirstJsonValue("<html>"));
}

// The limit has to stop the parser long before 100000 levels, so that hostile nesting gives an
// error and does not exhaust the stack.
TEST(JsonReaderTest, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  auto v = parseFirstJsonValue(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "json: exceeded max depth");
}

// Hands out a text in pieces of `size` bytes.
class PieceSource final : public JsonSource {
 public:
  // Only a view is kept, so the text must outlive the source; the pieces handed out point into it
  // as well.
  PieceSource(std::string_view text, std::size_t size) : text_(text), size_(size) {}
  // substr() stops at the end of the text, so the last piece may be short and later calls return
  // an empty one, which marks the end: "12345" in twos gives "12", "34", "5", "".
  std::string_view nextPiece() override {
    auto piece = text_.substr(0, size_);
    text_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view text_;
  std::size_t size_;
};

// Writes the events as compact JSON, so that they compare with the tree of the same text.
class EventText final : public JsonEvents {
 public:
  void scalar(JsonValue&& v) override { put(writeJson(v.toAny(), JsonStyle::Compact).value()); }
  void startObject() override { open('{'); }
  // The comma goes before the key, and afterKey_ then keeps the value from adding another. For
  // {"a":1,"b":[2]} the only comma comes from the second key.
  void key(std::string& k) override {
    comma();
    text += writeJson(JsonValue::makeString(k), JsonStyle::Compact).value() + ":";
    afterKey_ = true;
  }
  void endObject() override { close('}'); }
  void startArray() override { open('['); }
  void endArray() override { close(']'); }

  std::string text;

 private:
  void comma() {
    if (!first_ && !afterKey_) text += ',';
    first_ = false;
  }
  // Used for scalars and opening brackets alike, since both begin a value: in an array it needs a
  // comma after a sibling, after a key it needs none.
  void put(const std::string& v) {
    if (!afterKey_) comma();
    afterKey_ = false;
    text += v;
  }
  // put() must come first: it clears first_ through comma(), and it needs the outer container's
  // state to decide on its own comma. Setting first_ earlier would drop the comma in front of the
  // bracket.
  void open(char c) {
    put(std::string(1, c));
    first_ = true;
  }
  // An empty container leaves first_ set, so it is cleared here; otherwise [[],1] would be written
  // as [[]1].
  void close(char c) {
    text += c;
    first_ = false;
  }
  // One flag is enough at any depth: once a container closes, the one around it holds at least
  // that element.
  bool first_ = true;
  bool afterKey_ = false;
};

// The first value of a text read in pieces of any size gives the events and the error of the
// whole text read at once, repairs included.
TEST(JsonReaderTest, StreamedFirstValueMatchesTheWholeText) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const std::string cases[] = {
      R"({"items":[{"id":"1","fileName":"/a"},null,{"x":[1,2.5,-3e2,true,false]}]} tail)",
      "  [\"\xff\xfe ok\", \"caf\xc3\xa9\", \"\\ud800x\", \"\\udc00\", \"\\ud83d\\ude00\"]",
      "\"split \xe4\xb8\xad\"",
      "123 456",
      "",
      "   ",
      "<html>oops</html>",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"items":{}, x)",
      "[1, tru]",
      "[\"a\nb\"]",
      "[1.]",
      "[-]",
      "[1e400]",
      "{\"a\":\"\\q\"}",
      "[\"\\u12\"]",
      "{\"items\":[",
      deep,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    std::string want;
    if (auto v = parseFirstJsonValue(text)) {
      want = writeJson(v->toAny(), JsonStyle::Compact).value();
    } else {
      want = "error: " + v.error().message();
    }
    // Size 1 cuts through every escape and multi-byte character, and the last size delivers the
    // whole text in one piece.
    for (std::size_t size :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}, text.size() + 1}) {
      SCOPED_TRACE(size);
      PieceSource source(text, size);
      EventText events;
      auto r = parseFirstJsonValueEvents(source, events);
      // On an error the text gathered so far is dropped and only the message is compared.
      std::string got = r ? events.text : "error: " + r.error().message();
      if (r) {
        // Objects of the tree keep the last of duplicate keys in key order; the events come in
        // document order, so compare through the tree of the event text.
        got = writeJson(parseJson(got).value().toAny(), JsonStyle::Compact).value();
      }
      EXPECT_EQ(got, want);
    }
  }
}

// Collects each string value's text and whether it was read with replacements.
class StringMarks final : public JsonEvents {
 public:
  // "!" stands for a repaired string, "=" for an untouched one, and "|" ends each entry. Other
  // scalars leave no mark.
  void scalar(JsonValue&& v) override {
    if (v.isString()) marks += (v.replaced ? "!" : "=") + v.str + "|";
  }
  void startObject() override {}
  void key(std::string&) override {}
  void endObject() override {}
  void startArray() override {}
  void endArray() override {}
  std::string marks;
};

// A string that held a lone surrogate escape or a byte that is not UTF-8 reads with U+FFFD in
// its place and is marked so, whether read whole or in pieces; a genuine U+FFFD, a pair of
// surrogates and the keys around it are not. Keys count in the order of the strings too.
TEST(JsonReaderTest, StringsReadWithReplacementsAreMarked) {
  struct Case {
    std::string text, marks;
  } cases[] = {
      {R"(["a","\ud800","b"])", "=a|!\uFFFD|=b|"},
      {R"(["\ud83d\ude00","\ufffd","x\udc00y"])", "=\U0001F600|=\uFFFD|!x\uFFFDy|"},
      {"[\"ok\",\"a\xFF\"]", "=ok|!a\uFFFD|"},
      {R"({"\ud800":"k","n":"\"\\","v":"\udbff"})", "=k|=\"\\|!\uFFFD|"},
      {R"({"items":[{"fileName":"/a\ud800b","id":"1"},{"id":"2","fileName":"/c"}]})",
       "!/a\uFFFDb|=1|=2|=/c|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StringMarks whole;
    ASSERT_TRUE(parseJsonEvents(c.text, whole));
    EXPECT_EQ(whole.marks, c.marks);
    auto tree = parseJson(c.text);
    ASSERT_TRUE(tree);
    for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(size);
      PieceSource source(c.text, size);
      StringMarks streamed;
      ASSERT_TRUE(parseFirstJsonValueEvents(source, streamed));
      EXPECT_EQ(streamed.marks, c.marks);
    }
  }
  auto tree = parseJson(R"(["\ud800",{"\udc00":"x\udc00"},"y"])");
  ASSERT_TRUE(tree);
  // The tree carries the same mark on its values, also on one nested in an object; "y" shows that
  // a repair does not mark its neighbours.
  EXPECT_TRUE(tree->array[0].replaced);
  EXPECT_TRUE(tree->array[1].object[0].second.replaced);
  EXPECT_FALSE(tree->array[2].replaced);
}

}  // namespace
}  // namespace quorvane::support
