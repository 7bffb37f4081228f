#include "sync/local_names.hpp"

#include <array>
#include <cstdint>

#include "support/fs.hpp"
#include "support/text.hpp"

namespace quorvane::sync {

namespace {

using support::shownName;

// Characters Windows never takes in a name; "/" separates elements already.
constexpr std::string_view kForbidden = "<>:\"|?*\\";

// The device names Windows opens in place of a file of that name, in every letter case and
// with any extension. The superscript digits count as digits there.
bool isDeviceName(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  const std::string upper = support::asciiUpper(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "\u00B9" || digit == "\u00B2" || digit == "\u00B3";
}

std::string quoted(std::string_view s) {
  std::string out(1, '"');
  out += shownName(s);
  out += '"';
  return out;
}

// Why Windows cannot hold one path element, or empty.
std::string elementProblem(std::string_view element) {
  for (char c : element) {
    if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
      return "名称 " + quoted(element) + " 含有 Windows 不允许的字符 " +
             quoted(std::string_view(&c, 1));
    }
  }
  if (element.ends_with('.') || element.ends_with(' ')) {
    return "名称 " + quoted(element) + " 以点或空格结尾, Windows 不允许";
  }
  if (isDeviceName(element)) return "名称 " + quoted(element) + " 是 Windows 的设备名";
  return {};
}

// A run of cased letters whose lower-case forms map to upper case by `delta`: every code point
// from `lo` to `hi` when `step` is 1, every other one (the lower-case half of alternating
// upper/lower pairs) when it is 2.
struct FoldRange {
  char32_t lo, hi;
  std::int32_t delta;
  char32_t step;
};

constexpr std::array<FoldRange, 29> kFoldRanges{{
    {0x0061, 0x007A, -32, 1}, {0x00E0, 0x00F6, -32, 1}, {0x00F8, 0x00FE, -32, 1},
    {0x00FF, 0x00FF, 121, 1}, {0x0101, 0x012F, -1, 2},  {0x0133, 0x0137, -1, 2},
    {0x013A, 0x0148, -1, 2},  {0x014B, 0x0177, -1, 2},  {0x017A, 0x017E, -1, 2},
    {0x03AC, 0x03AC, -38, 1}, {0x03AD, 0x03AF, -37, 1}, {0x03B1, 0x03C1, -32, 1},
    {0x03C2, 0x03C2, -31, 1}, {0x03C3, 0x03CB, -32, 1}, {0x03CC, 0x03CC, -64, 1},
    {0x03CD, 0x03CE, -63, 1}, {0x0430, 0x044F, -32, 1}, {0x0450, 0x045F, -80, 1},
    {0x0461, 0x0481, -1, 2},  {0x048B, 0x04BF, -1, 2},  {0x04C2, 0x04CE, -1, 2},
    {0x04CF, 0x04CF, -15, 1}, {0x04D1, 0x052F, -1, 2},  {0x0561, 0x0586, -48, 1},
    {0x1E01, 0x1E95, -1, 2},  {0x1EA1, 0x1EFF, -1, 2},  {0x2170, 0x217F, -16, 1},
    {0x24D0, 0x24E9, -26, 1}, {0xFF41, 0xFF5A, -32, 1},
}};

char32_t upperOf(char32_t cp) {
  for (const auto& r : kFoldRanges) {
    if (cp >= r.lo && cp <= r.hi && (cp - r.lo) % r.step == 0) {
      return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
    }
  }
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string windowsNameProblem(std::string_view rel) {
  if (!support::isValidUtf8(rel)) return "名称 " + quoted(rel) + " 不是 UTF-8, Windows 无法保存";
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (std::string problem = elementProblem(rel.substr(start, end - start)); !problem.empty()) {
      return problem;
    }
    start = end + 1;
  }
  return {};
}

std::string foldCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const support::Utf8Char ch = support::decodeUtf8(name, i);
    if (ch.valid) {
      appendUtf8(out, upperOf(ch.cp));
    } else {
      out.append(name.substr(i, ch.len));
    }
    i += ch.len;
  }
  // The volume's own table folds letters the one above leaves alone (Ǎ and ǎ, ἀ and Ἀ).
  return support::upperCaseAsVolume(out);
}

std::string CaseClaims::conflict(std::string_view rel) const {
  for (std::size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    const std::string_view name = rel.substr(0, end);
    auto it = byFold_.find(foldCase(name));
    if (it != byFold_.end() && it->second != name) return it->second;
    if (end == std::string_view::npos) return {};
  }
}

void CaseClaims::add(std::string_view rel) {
  for (std::size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    const std::string_view name = rel.substr(0, end);
    byFold_.try_emplace(foldCase(name), name);
    if (end == std::string_view::npos) return;
  }
}

}  // namespace quorvane::sync
