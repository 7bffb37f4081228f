#pragma once

#include <string>
#include <string_view>

// Line differences between two texts, written as a unified diff that `patch` applies.
namespace quorvane::support {

// Colours of a diff on a terminal, as git uses them; empty strings for none.
struct DiffColors {
  std::string_view meta;  // the "---"/"+++" lines
  std::string_view hunk;  // the "@@" lines
  std::string_view removed;
  std::string_view added;
  std::string_view reset;
};
inline constexpr DiffColors kNoColors{};
inline constexpr DiffColors kTerminalColors{"\x1b[1m", "\x1b[36m", "\x1b[31m", "\x1b[32m",
                                            "\x1b[m"};

// The unified diff (three lines of context) that turns `before` into `after`, headed
// "--- BEFORELABEL" and "+++ AFTERLABEL"; an empty label is written "/dev/null" (a file that
// is created or removed). Lines are compared byte for byte, line ends included, so a carriage
// return or a missing last line feed counts ("\ No newline at end of file"). Empty when the
// texts are equal.
std::string unifiedDiff(std::string_view before, std::string_view after,
                        std::string_view beforeLabel, std::string_view afterLabel,
                        const DiffColors& colors = kNoColors);

// Whether `bytes` reads as text: no NUL byte and valid UTF-8.
bool looksLikeText(std::string_view bytes);

}  // namespace quorvane::support
