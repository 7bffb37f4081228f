#include "support/command_line.hpp"

#include "support/text.hpp"

namespace quorvane::support {

namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// Appends `arg` in quotation marks. `quote` is written for a quotation mark inside: \" for the
// C runtime, "" for cmd.exe. Backslashes count only in front of a quotation mark, where they
// are doubled so that they stay backslashes and leave the mark that follows alone.
void appendQuoted(std::string& out, std::string_view arg, std::string_view quote) {
  out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes, '\\');
      out.append(quote);
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out.push_back('"');
}

// True when cmd.exe would read `arg` as it is outside quotation marks: ASCII letters and
// digits, the marks #$*+-./:?@\_, and characters beyond ASCII that are no control characters.
bool batchSafeUnquoted(std::string_view arg) {
  constexpr std::string_view kPlain = "#$*+-./:?@\\_";
  for (std::size_t i = 0; i < arg.size();) {
    const Utf8Char ch = decodeUtf8(arg, i);
    i += ch.len;
    if (!ch.valid) return false;
    if (ch.cp < 0x80) {
      const char c = static_cast<char>(ch.cp);
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && kPlain.find(c) == std::string_view::npos) return false;
    } else if (ch.cp <= 0x9F) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string quoteWindowsArgument(std::string_view arg) {
  if (!needsQuotes(arg)) return std::string(arg);
  std::string out;
  appendQuoted(out, arg, "\\\"");
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line.append("\"").append(program).append("\"");
  } else {
    line.append(program);
  }
  for (const auto& arg : args) {
    line.push_back(' ');
    line.append(quoteWindowsArgument(arg));
  }
  return line;
}

Result<std::string> batchCommandLine(std::string_view script,
                                     const std::vector<std::string>& args) {
  if (script.find('"') != std::string_view::npos || script.ends_with('\\')) {
    return fail("a batch file name cannot hold a quotation mark or end in a backslash");
  }
  std::string line = "cmd.exe /e:ON /v:OFF /d /c \"\"";
  line.append(script).append("\"");
  for (const auto& arg : args) {
    if (arg.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("an argument with a line break or a NUL cannot be passed to a batch file");
    }
    // The marks that cmd.exe would expand get the empty expansion after them first; the
    // quoting below then sees the argument with those additions, which hold no quotation mark.
    std::string guarded;
    for (const char c : arg) {
      guarded.push_back(c);
      if (c == '%') guarded.append("%cd:~,%");
    }
    line.push_back(' ');
    if (arg.empty() || arg.ends_with('\\') || !batchSafeUnquoted(arg)) {
      appendQuoted(line, guarded, "\"\"");
    } else {
      line.append(guarded);
    }
  }
  line.push_back('"');
  return line;
}

}  // namespace quorvane::support
