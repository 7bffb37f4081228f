#pragma once

// Windows only: text is UTF-8 inside the program and UTF-16 at the Windows API.

#include <string>
#include <string_view>

namespace quorvane::support {

// `utf8` as UTF-16 for a wide-character Windows call. Invalid UTF-8 becomes U+FFFD.
std::wstring toWide(std::string_view utf8);

// A UTF-16 string from a Windows call as UTF-8. A lone surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view wide);

// For UTF-8 text that arrives in pieces (one write after another): the UTF-16 form of `pending`
// followed by `more`. An incomplete UTF-8 sequence at the end is not converted but left in
// `pending`, to be completed by the next piece, so that a character split between two writes
// is not shown as two replacement characters.
std::wstring toWideInPieces(std::string& pending, std::string_view more);

}  // namespace quorvane::support
