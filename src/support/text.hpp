#pragma once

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

// Lower-case hexadecimal of each byte, high nibble first.
std::string hexLower(std::string_view bytes);
// The value of one hexadecimal digit, or -1.
int hexDigitValue(char c);

}  // namespace quorvane::support
