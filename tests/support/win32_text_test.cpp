// Windows only: the UTF-16 conversions of the Windows half.
#ifdef _WIN32

#include "support/win32_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::support {
namespace {

// Windows only: names cross the system boundary as UTF-16 and come back unchanged.
TEST(Win32TextTest, Utf8AndUtf16RoundTrip) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const std::vector<Case> cases = {
      {"", L""},
      {"models/a b.py", L"models/a b.py"},
      {"数据/模型.py", L"\u6570\u636e/\u6a21\u578b.py"},
      {"\xf0\x9f\x98\x80.txt", L"\xd83d\xde00.txt"},  // outside the BMP: a surrogate pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(toWide(c.utf8), c.wide);
    EXPECT_EQ(toUtf8(c.wide), c.utf8);
  }
}

TEST(Win32TextTest, InvalidInputBecomesReplacementCharacters) {
  EXPECT_EQ(toWide("a\xff"
                   "b"),
            L"a\xfffd"
            L"b");
  EXPECT_EQ(toUtf8(L"a\xd800"
                   L"b"),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace quorvane::support

#endif  // _WIN32
