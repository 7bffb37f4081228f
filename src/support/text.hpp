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

}  // namespace quorvane::support
