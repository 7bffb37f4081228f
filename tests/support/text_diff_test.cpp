#include "support/text_diff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::support {
namespace {

TEST(TextDiffTest, UnifiedForms) {
  struct Case {
    std::string name, before, after, want;
  } cases[] = {
      {"equal", "a\n", "a\n", ""},
      {"one line changed with context", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nfive\n6\n7\n8\n",
       "--- p/x\n+++ l/x\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
      {"two changes far apart make two hunks", "a\n1\n2\n3\n4\n5\n6\n7\n8\nb\n",
       "A\n1\n2\n3\n4\n5\n6\n7\n8\nB\n",
       "--- p/x\n+++ l/x\n@@ -1,4 +1,4 @@\n-a\n+A\n 1\n 2\n 3\n@@ -7,4 +7,4 @@\n 6\n 7\n 8\n"
       "-b\n+B\n"},
      {"created", "", "x\ny\n", "--- /dev/null\n+++ l/x\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
      {"removed", "x\n", "", "--- p/x\n+++ /dev/null\n@@ -1,1 +0,0 @@\n-x\n"},
      {"no newline at the end", "a\nb", "a\nb\n",
       "--- p/x\n+++ l/x\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"carriage returns count", "a\r\nb\r\n", "a\r\nb\n",
       "--- p/x\n+++ l/x\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool created = c.before.empty(), removed = c.after.empty();
    EXPECT_EQ(unifiedDiff(c.before, c.after, created ? "" : "p/x", removed ? "" : "l/x"), c.want);
  }
}

TEST(TextDiffTest, ColoursAndText) {
  EXPECT_EQ(unifiedDiff("a\n", "b\n", "p", "l", kTerminalColors),
            "\x1b[1m--- p\x1b[m\n\x1b[1m+++ l\x1b[m\n\x1b[36m@@ -1,1 +1,1 @@\x1b[m\n"
            "\x1b[31m-a\x1b[m\n\x1b[32m+b\x1b[m\n");
  EXPECT_TRUE(looksLikeText("中文\n"));
  EXPECT_FALSE(looksLikeText(std::string("a\0b", 3)));
  EXPECT_FALSE(looksLikeText("\xff\xfe"));
}

}  // namespace
}  // namespace quorvane::support
