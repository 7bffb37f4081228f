#include "support/win32_text.hpp"

#include <windows.h>

namespace quorvane::support {

// Without MB_ERR_INVALID_CHARS, the system turns invalid input into U+FFFD instead of failing,
// which is what a name read for display or comparison wants.
std::wstring toWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring toWideInPieces(std::string& pending, std::string_view more) {
  pending.append(more);
  // Looks back over at most three continuation bytes for the lead byte of the last sequence.
  std::size_t cut = pending.size();
  for (std::size_t back = 1; back <= 4 && back <= pending.size(); ++back) {
    const auto byte = static_cast<unsigned char>(pending[pending.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t length = byte >= 0xF0 && byte <= 0xF4   ? 4
                               : byte >= 0xE0 && byte <= 0xEF ? 3
                               : byte >= 0xC2 && byte <= 0xDF ? 2
                                                              : 1;
    if (back < length) cut = pending.size() - back;
    break;
  }
  std::wstring wide = toWide(std::string_view(pending).substr(0, cut));
  pending.erase(0, cut);
  return wide;
}

}  // namespace quorvane::support
