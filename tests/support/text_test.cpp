#include "support/text.hpp"

#include <gtest/gtest.h>

namespace quorvane::support {
namespace {

TEST(TextTest, TrimSpaceTakesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" \t\r\n a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x89", "x"},  // line separator, thin space
      {"x\xE2@@", "x\xE2@@"},              // not a valid sequence: kept
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a byte-order mark is no white space
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

TEST(TextTest, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(asciiLower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_EQ(asciiUpper("running"), "RUNNING");
  EXPECT_TRUE(asciiEqualFold("Server_URL", "server_url"));
  EXPECT_TRUE(endsWithAsciiFold("Tank.PR.M", ".pr.m"));
  EXPECT_FALSE(endsWithAsciiFold(".m", ".pr.m"));
}

}  // namespace
}  // namespace quorvane::support
