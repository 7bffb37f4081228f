#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::support {

// Trims white space (ASCII and the other Unicode white space) from both ends.
std::string trimSpace(std::string_view s);

// ASCII letter case only: file names and protocol words are compared byte-wise otherwise.
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
bool asciiEqualFold(std::string_view a, std::string_view b);
bool endsWithAsciiFold(std::string_view s, std::string_view suffix);

// One character decoded from UTF-8. An invalid sequence yields one byte with valid = false and
// U+FFFD as its code point, so that decoding always moves on.
struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};

// Decodes the character starting at s[i] (i < s.size()); overlong forms, surrogates and code
// points beyond U+10FFFF are invalid.
Utf8Char decodeUtf8(std::string_view s, std::size_t i);
bool isValidUtf8(std::string_view s);

// Which control characters of text from outside stay as they are when it is shown.
enum class ControlText {
  Line,   // a name or a word: none
  Lines,  // running text (a message, a log): line feed, carriage return and tab
};

// `s` as it may reach a terminal: every other control character that a terminal would act on
// (start an escape sequence, ring, erase, switch character sets) is shown as a visible escape:
// C0 bytes and DEL as "\xNN", the C1 characters U+0080 to U+009F as "\u00NN" (and a stray
// byte 0x80 to 0x9F outside a UTF-8 sequence as "\xNN"). Text without them is returned as it
// is; a backslash is not escaped, so the escapes stay readable rather than reversible.
std::string escapeControls(std::string_view s, ControlText kind);
// A name or word from outside as shown: escapeControls(s, ControlText::Line).
inline std::string shownName(std::string_view s) { return escapeControls(s, ControlText::Line); }

// `text` cut to at most `bytes` bytes, never inside a UTF-8 character (at most three
// continuation bytes are given back, so that bytes that are not UTF-8 are cut near `bytes`).
std::string_view utf8Prefix(std::string_view text, std::size_t bytes);
// Lower-case hexadecimal of each byte, high nibble first.
std::string hexLower(std::string_view bytes);
// Appends the two hexadecimal digits of `b`, high nibble first, in the given case.
enum class HexCase { Lower, Upper };
void appendHex(std::string& out, unsigned char b, HexCase letters = HexCase::Lower);
// Whether an answer line to a [y/N] question says yes: its first word (blanks before it skipped,
// the rest of the line ignored), in lower case, is "y" or "yes". Anything else, the empty line
// included, is no.
bool isYesAnswer(std::string_view line);
// Whether `s` is made only of lowercase hexadecimal digits (true for "").
bool isLowerHex(std::string_view s);
// The value of one hexadecimal digit, or -1.
int hexDigitValue(char c);

// `unixSeconds` (since 1970-01-01 UTC) as "YYYY-MM-DD HH:MM:SS" in UTC.
std::string formatUtc(std::int64_t unixSeconds);

// The number of single-byte insertions, deletions and replacements that turn `a` into `b`
// (Levenshtein distance); for the suggestions after a mistyped command or name.
std::size_t editDistance(std::string_view a, std::string_view b);

}  // namespace quorvane::support
