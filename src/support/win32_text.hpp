#pragma once

// Windows only: text is UTF-8 inside the program and UTF-16 at the Windows API.

#include <string>
#include <string_view>

namespace quorvane::support {

// `utf8` as UTF-16 for a wide-character Windows call. Invalid UTF-8 becomes U+FFFD.
std::wstring toWide(std::string_view utf8);

// A UTF-16 string from a Windows call as UTF-8. A lone surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view wide);

}  // namespace quorvane::support
