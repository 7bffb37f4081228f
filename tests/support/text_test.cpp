/*
 * Checks the text helpers against small tables of input and expected output. The cases centre on
 * the borders between ASCII, valid UTF-8 and stray bytes, where a helper working on bytes could
 * damage a character or miss one.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace quorvane::support {
namespace {

TEST(TextTest, TrimSpaceTakesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\r\n a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},  // line separator, thin space
      {"x\xE2@@", "x\xE2@@"},              // not a valid sequence: kept
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a byte-order mark is no white space
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

TEST(TextTest, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(asciiLower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_EQ(asciiUpper("running"), "RUNNING");
  EXPECT_TRUE(asciiEqualFold("Server_URL", "server_url"));
  EXPECT_TRUE(endsWithAsciiFold("Tank.PR.M", ".pr.m"));
  // The suffix is longer than the text, which has to give false and not a read before its start.
  EXPECT_FALSE(endsWithAsciiFold(".m", ".pr.m"));
}

// Swapping two neighbouring letters counts as two edits, as in "stauts" and "status", where two
// positions differ.
TEST(TextTest, EditDistanceCountsSingleByteEdits) {
  struct Case {
    std::string a, b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},
      {"", "push", 4},
      {"push", "push", 0},
      {"pusj", "push", 1},
      {"stauts", "status", 2},
      {"tank", "tank_test", 5},
      {"kitten", "sitting", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(editDistance(c.a, c.b), c.distance);
    // The distance must not depend on which text comes first.
    EXPECT_EQ(editDistance(c.b, c.a), c.distance);
  }
}

TEST(TextTest, Utf8AndHex) {
  EXPECT_TRUE(isValidUtf8("a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80"));
  // In turn: an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short, and a
  // byte that UTF-8 never uses.
  for (std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x80", "\xFF"}) {
    SCOPED_TRACE(hexLower(bad));
    EXPECT_FALSE(isValidUtf8(bad));
    // A length of 1 lets a caller step over the bad byte and go on with the next one.
    EXPECT_EQ(decodeUtf8(bad, 0).len, 1u);
  }
  EXPECT_EQ(decodeUtf8("\xE2\x80\xA9", 0).cp, U'\u2029');
  EXPECT_EQ(hexLower(std::string("\x00\xAB\x7F", 3)), "00ab7f");
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
}

// ControlText::Lines keeps tab, carriage return and line feed, while ControlText::Line escapes
// them too. A backslash already in the input is not doubled, and a stray byte outside the control
// ranges, such as \xFF, passes unchanged.
TEST(TextTest, EscapeControlsShowsWhatATerminalWouldActOn) {
  struct Case {
    std::string in, line, lines;
  } cases[] = {
      {"pycodes/a b.py", "pycodes/a b.py", "pycodes/a b.py"},
      {"\xE4\xB8\xAD\xC3\xA9 \\x1b\xFF", "\xE4\xB8\xAD\xC3\xA9 \\x1b\xFF",
       "\xE4\xB8\xAD\xC3\xA9 \\x1b\xFF"},
      {"\x1B]0;title\x07x", "\\x1b]0;title\\x07x", "\\x1b]0;title\\x07x"},
      {"a\nb\r\n\tc", "a\\x0ab\\x0d\\x0a\\x09c", "a\nb\r\n\tc"},
      {std::string("\0\x08\x0E\x7F", 4), "\\x00\\x08\\x0e\\x7f", "\\x00\\x08\\x0e\\x7f"},
      // C1: as a character (U+009B, CSI) and as a stray byte.
      {"\xC2\x9B"
       "2J \x9D",
       "\\u009b2J \\x9d", "\\u009b2J \\x9d"},
      {"\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},  // U+00A0 is no control character
  };
  for (const auto& c : cases) {
    // Traced in hex, since the raw input holds the very controls a terminal would act on.
    SCOPED_TRACE(hexLower(c.in));
    EXPECT_EQ(escapeControls(c.in, ControlText::Line), c.line);
    EXPECT_EQ(escapeControls(c.in, ControlText::Lines), c.lines);
  }
}

}  // namespace
}  // namespace quorvane::support
