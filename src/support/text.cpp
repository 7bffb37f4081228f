#include "support/text.hpp"

namespace quorvane::support {

namespace {

// Length of a Unicode white-space character encoded at the start of s, or 0.
std::size_t unicodeSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    unsigned int cp = 0;
    if ((c & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
      cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
        cp == 0x202F || cp == 0x205F || cp == 0x3000)
      return 3;
  }
  return 0;
}

// Length of a Unicode white-space character that ends s, or 0.
std::size_t unicodeSpaceSuffixLength(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (unicodeSpaceLength(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  for (std::size_t n; (n = unicodeSpaceLength(s)) > 0;) s.remove_prefix(n);
  for (std::size_t n; (n = unicodeSpaceSuffixLength(s)) > 0;) s.remove_suffix(n);
  return std::string(s);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

bool endsWithAsciiFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && asciiEqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace quorvane::support
