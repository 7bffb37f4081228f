/*
 * Works on byte strings and builds the result in new strings or views, keeping no state between
 * calls. decodeUtf8 is the base: trimming, validation and control escaping step through text with
 * it and move on by the length it reports, which is at least 1 even for a bad byte. Case folding
 * touches ASCII letters alone, and the fold comparisons are built on asciiLower. The escaping and
 * hashing-style hex output share appendHex, while the date and edit distance functions stand on
 * their own arithmetic.
 */
#include "support/text.hpp"

#include <algorithm>
#include <vector>

namespace quorvane::support {

namespace {

bool isUnicodeSpace(char32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of a Unicode white-space character encoded at the start of s, or 0.
std::size_t unicodeSpaceLength(std::string_view s) {
  if (s.empty()) return 0;
  Utf8Char ch = decodeUtf8(s, 0);
  // A byte that does not decode counts as no space, so trimming stops there: a lone 0x85 stays,
  // though U+0085 encoded as C2 85 goes.
  return ch.valid && isUnicodeSpace(ch.cp) ? ch.len : 0;
}

// Length of a Unicode white-space character that ends s, or 0.
std::size_t unicodeSpaceSuffixLength(std::string_view s) {
  // Three bytes are enough, since the highest code point accepted as a space is U+3000. The length
  // must match exactly: for a final C2 A0, one byte (A0) does not decode, then two bytes decode to
  // a space of length 2.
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
    // Bytes from 0x80 up fall outside the range whether char is signed or not, so UTF-8 sequences
    // pass through unchanged.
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
  // Folding keeps the length, so differing sizes settle the answer before any copy is made.
  return a.size() == b.size() && asciiLower(a) == asciiLower(b);
}

bool endsWithAsciiFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && asciiEqualFold(s.substr(s.size() - suffix.size()), suffix);
}

Utf8Char decodeUtf8(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t len;
  // min is the smallest code point that needs len bytes; anything below it at the end is an
  // overlong form.
  char32_t cp, min;
  // C0 and C1 could only begin overlong forms and are left to the error branch, as are stray
  // continuation bytes and leads above F4.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A sequence cut off by the end of s costs one byte only, so the caller looks at the following
  // bytes afresh.
  if (i + len > s.size()) return {0xFFFD, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, len, true};
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char ch = decodeUtf8(s, i);
    if (!ch.valid) return false;
    i += ch.len;
  }
  return true;
}

std::string escapeControls(std::string_view s, ControlText kind) {
  auto kept = [kind](unsigned char b) {
    return kind == ControlText::Lines && (b == '\n' || b == '\r' || b == '\t');
  };
  std::string out;
  std::size_t done = 0;  // bytes of `s` copied or escaped so far
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    std::string escape;
    // Valid sequences are skipped whole below, so a byte 0x80 to 0x9F met here is a stray one and
    // not part of a character.
    if ((b < 0x20 && !kept(b)) || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
      escape = "\\x";
      appendHex(escape, b);
    } else if (b >= 0x80) {
      const Utf8Char c = decodeUtf8(s, i);
      len = c.len;
      if (c.valid && c.cp >= 0x80 && c.cp <= 0x9F) {
        escape = "\\u00";
        appendHex(escape, static_cast<unsigned char>(c.cp));
      }
    }
    if (!escape.empty()) {
      if (out.empty()) out.reserve(s.size() + 16);
      // Copies the plain stretch since the last escape in one go.
      out.append(s, done, i - done);
      out += escape;
      done = i + len;
    }
    i += len;
  }
  // Any escape moves done past 0, so 0 means that nothing was replaced.
  if (done == 0) return std::string(s);
  out.append(s, done, std::string_view::npos);
  return out;
}

void appendHex(std::string& out, unsigned char b, HexCase letters) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = letters == HexCase::Lower ? kLower : kUpper;
  out += digits[b >> 4];
  out += digits[b & 0xF];
}

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) appendHex(out, static_cast<unsigned char>(c));
  return out;
}

std::string_view utf8Prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte dropped; while it is a continuation byte, the cut is inside a
  // character. For 61 E2 82 AC and a limit of 3, end goes from 3 to 1 and "a" is left.
  std::size_t end = bytes;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  return text.substr(0, end);
}

bool isYesAnswer(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::size_t j = i;
  while (j < line.size() &&
         std::string_view(" \t\r\n\v\f").find(line[j]) == std::string_view::npos) {
    ++j;
  }
  const std::string word = asciiLower(line.substr(i, j - i));
  return word == "y" || word == "yes";
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formatUtc(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t secs = unixSeconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step down: -1 becomes day -1 and
  // second 86399, that is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // The civil date of a day number (Howard Hinnant's days_from_civil, reversed).
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, counted from 1 March of year 0; the subtraction makes the
  // division round down for negative z. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10,
  // hence 1970-01-01.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Years start in March here, which puts the leap day last; January and February therefore belong
  // to the next civil year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  auto two = [](std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::to_string(year) + "-" + two(month) + "-" + two(day) + " " + two(secs / 3600) + ":" +
         two(secs / 60 % 60) + ":" + two(secs % 60);
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: row[j] is the distance from the part of a read so far
  // to the first j bytes of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // row[j] is about to be overwritten, but the next column needs the old value as its diagonal
      // neighbour.
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0U : 1U)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace quorvane::support
