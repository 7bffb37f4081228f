/*
 * Checks how argument lists become a single Windows command line, which must split back into the
 * same arguments. There are three sets of rules: ordinary arguments, the program name, and batch
 * files, which pass through cmd.exe. The functions only build strings, so the tables run on every
 * platform; on Windows the system's own parser confirms the ordinary rules.
 */
#include "support/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "support/win32_text.hpp"
#endif

namespace quorvane::support {
namespace {

#ifdef _WIN32
// The arguments the system's own parser reads from `line`, the program name left out.
std::vector<std::string> systemSplit(const std::string& line) {
  int argc = 0;
  // The result is one allocated block that must go back through LocalFree; on failure it is null
  // and the loop below is skipped.
  LPWSTR* argv = CommandLineToArgvW(toWide(line).c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 1; argv != nullptr && i < argc; ++i) out.push_back(toUtf8(argv[i]));
  LocalFree(argv);
  return out;
}
#endif

// Quotes are added only for an empty argument, a blank, tab or line break, or a quotation mark.
// Backslashes before a quotation mark are doubled and one more escapes the mark, so one backslash
// becomes three and two become five. Those before the closing quote are doubled as well.
TEST(CommandLineTest, ArgumentsAreQuotedByTheRuntimesRules) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"venv", "venv"},
      {"--index=http://127.0.0.1:8700/simple", "--index=http://127.0.0.1:8700/simple"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      // Backslashes are literal unless a quotation mark follows them.
      {"C:\\dir\\", "C:\\dir\\"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"C:\\Program Files\\uv\\", "\"C:\\Program Files\\uv\\\\\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"trail \\\\", "\"trail \\\\\\\\\""},
      {"数据/模型 1.py", "\"数据/模型 1.py\""},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted);
    args.push_back(c.arg);
  }
  const std::string line = windowsCommandLine("C:\\Program Files\\uv\\uv.exe", args);
  EXPECT_TRUE(line.starts_with("\"C:\\Program Files\\uv\\uv.exe\" venv --index="));
#ifdef _WIN32
  // The system's parser gives back every argument, the awkward ones among many others.
  EXPECT_EQ(systemSplit(line), args);
#endif
}

// A backslash does not escape anything in the program name, so "C:\my tools\" keeps its single
// final backslash, unlike an argument.
TEST(CommandLineTest, TheProgramNameIsQuotedWithoutEscapes) {
  struct Case {
    std::string program, line;
  } cases[] = {
      {"uv", "uv x"},
      {"C:\\tools\\uv.exe", "C:\\tools\\uv.exe x"},
      {"C:\\my tools\\uv.exe", "\"C:\\my tools\\uv.exe\" x"},
      {"C:\\my tools\\", "\"C:\\my tools\\\" x"},
      {"", "\"\" x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(windowsCommandLine(c.program, {"x"}), c.line);
  }
}

TEST(CommandLineTest, BatchFilesGetArgumentsCmdCannotExpand) {
  // cmd.exe strips the outer pair of quotes after /c, hence the doubled opening quote here and the
  // extra one at the end. /v:OFF keeps "!" literal.
  const std::string head = "cmd.exe /e:ON /v:OFF /d /c \"\"C:\\b\\uv.cmd\" ";
  // Each "%" is followed by "%cd:~,%", an empty substring of a variable, so "%PATH%" reaches the
  // script unexpanded. That syntax needs /e:ON.
  struct Case {
    std::string arg, written;
  } cases[] = {
      {"venv", "venv"},
      {"C:\\dir\\a.py", "C:\\dir\\a.py"},
      // cmd.exe splits a batch file's arguments at "=", "," and ";" as well.
      {"--index=http://127.0.0.1:8700/simple", "\"--index=http://127.0.0.1:8700/simple\""},
      {"a,b;c", "\"a,b;c\""},
      {"模型", "模型"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a&b|c>d", "\"a&b|c>d\""},
      {"^(x)", "\"^(x)\""},
      {"%PATH%", "\"%%cd:~,%PATH%%cd:~,%\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"dir\\", "\"dir\\\\\""},
      {"x\\\"y", "\"x\\\\\"\"y\""},
      {"a\x01", "\"a\x01\""},
      {"\xc2\x85", "\"\xc2\x85\""},  // a C1 control character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto line = batchCommandLine("C:\\b\\uv.cmd", {c.arg});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, head + c.written + "\"");
  }
  EXPECT_EQ(batchCommandLine("C:\\b\\uv.cmd", {}).value_or(""),
            "cmd.exe /e:ON /v:OFF /d /c \"\"C:\\b\\uv.cmd\"\"");

  // These have no faithful spelling on a cmd.exe line, so an error is returned instead of an
  // altered argument. The NUL case passes its length because a plain literal would end at "a".
  struct Refused {
    std::string script, arg, error;
  } refused[] = {
      {"C:\\b\\uv.cmd", "a\nb",
       "an argument with a line break or a NUL cannot be passed to a batch file"},
      {"C:\\b\\uv.cmd", "a\rb",
       "an argument with a line break or a NUL cannot be passed to a batch file"},
      {"C:\\b\\uv.cmd", std::string("a\0b", 3),
       "an argument with a line break or a NUL cannot be passed to a batch file"},
      {"C:\\b\\u\"v.cmd", "x",
       "a batch file name cannot hold a quotation mark or end in a backslash"},
      {"C:\\b\\", "x", "a batch file name cannot hold a quotation mark or end in a backslash"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.script + " " + r.arg);
    auto line = batchCommandLine(r.script, {r.arg});
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().message(), r.error);
  }
}

}  // namespace
}  // namespace quorvane::support
