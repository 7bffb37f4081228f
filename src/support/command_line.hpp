#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorvane::support {

// Windows hands a program one command line, which the program splits into arguments itself.
// These build that line so that the splitting of CommandLineToArgvW and of the Microsoft C
// runtime (which nearly every Windows program uses) gives back exactly the arguments passed.
// Plain functions on UTF-8 text, so that they are tested on every system.

// `arg` as one argument of a command line: unchanged when it holds no blank, tab, line feed,
// vertical tab or quotation mark and is not empty; otherwise in quotation marks, with each
// quotation mark escaped by a backslash and the backslashes in front of a quotation mark
// (an escaped one or the closing one) doubled.
std::string quoteWindowsArgument(std::string_view arg);

// The command line for `program` (the first word, which programs read without backslash
// escapes: in quotation marks when it holds a blank or tab or is empty) followed by `args`.
// A program name with a quotation mark cannot be written: callers refuse it first.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// The command line that has cmd.exe run the batch file `script` with `args`:
//   cmd.exe /e:ON /v:OFF /d /c ""script" arg1 arg2"
// cmd.exe reads a batch file's arguments by its own rules, which are not the C runtime's: it
// expands %NAME% and takes & | < > ^ ( ) as its own syntax outside quotation marks. So every
// argument that holds anything beyond letters, digits, non-ASCII letters and #$*+-./:?@\_ is
// quoted (as is an empty one, or one ending in a backslash), a quotation mark inside is doubled
// (with the backslashes before it, as the C runtime of the program behind a batch file wants),
// and each % is followed by "%cd:~,%", an empty part of the variable CD that cmd.exe expands to
// nothing, so that no %NAME% is left to expand. An argument that holds a line break or a NUL
// cannot reach a batch file intact and is refused, as is a script name that holds a quotation
// mark or ends in a backslash.
Result<std::string> batchCommandLine(std::string_view script, const std::vector<std::string>& args);

}  // namespace quorvane::support
