/*
 * Checks unifiedDiff in two ways: fixed inputs with their exact output, and random texts whose
 * diff is applied again and measured. For the random ones, applyDiff must rebuild the second text
 * from the first, and shortestEdit gives the least possible number of changed lines by a separate
 * calculation. Both work on the pieces that linesOf cuts.
 */
#include "support/text_diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
    // An empty label stands for a side that does not exist and is printed as /dev/null.
    const bool created = c.before.empty(), removed = c.after.empty();
    EXPECT_EQ(unifiedDiff(c.before, c.after, created ? "" : "p/x", removed ? "" : "l/x"), c.want);
  }
}

TEST(TextDiffTest, ColoursAndText) {
  EXPECT_EQ(unifiedDiff("a\n", "b\n", "p", "l", kTerminalColors),
            "\x1b[1m--- p\x1b[m\n\x1b[1m+++ l\x1b[m\n\x1b[36m@@ -1,1 +1,1 @@\x1b[m\n"
            "\x1b[31m-a\x1b[m\n\x1b[32m+b\x1b[m\n");
  EXPECT_TRUE(looksLikeText("中文\n"));
  // The length is given because a string built from the bare literal would end at the NUL.
  EXPECT_FALSE(looksLikeText(std::string("a\0b", 3)));
  EXPECT_FALSE(looksLikeText("\xff\xfe"));
}

// The lines of `text`, each with its line feed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    // A last line without a line feed is kept as it is: "a\nb" gives "a\n" and "b".
    const auto end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// Applies a diff of unifiedDiff's form to `before`.
std::string applyDiff(const std::string& before, const std::string& diff) {
  const auto old = linesOf(before);
  std::string out;
  std::size_t next = 0;  // the first line of `old` not yet copied
  const auto lines = linesOf(diff);
  // The first two lines are the --- and +++ headers.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("@@ -")) {
      std::size_t start = std::stoul(l.substr(4));
      const std::size_t count = std::stoul(l.substr(l.find(',') + 1));
      // Line numbers count from 1 and `old` from 0. An empty old range is written -0,0 and must
      // stay 0: decrementing it would wrap around and copy past the end of `old`.
      if (count > 0) --start;
      while (next < start) out += old[next++];
      continue;
    }
    std::string text = l.substr(1);
    // The marker says that the line feed before it belongs to the diff and not to the text, so it
    // is taken off and the marker skipped.
    if (i + 1 < lines.size() && lines[i + 1] == "\\ No newline at end of file\n") {
      text.pop_back();
      ++i;
    }
    // Context is copied from the diff and not from `old`, so a wrong context line shows up in the
    // result.
    if (l[0] == ' ' || l[0] == '+') out += text;
    if (l[0] == ' ' || l[0] == '-') ++next;
  }
  while (next < old.size()) out += old[next++];
  return out;
}

// The number of lines removed and added by the shortest edit, from the longest common
// subsequence.
std::size_t shortestEdit(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // lcs[i][j] is the length for the lines from i and j to the ends. Each cell needs its neighbours
  // at i + 1 and j + 1, so the table is filled backwards from a border of zeros.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  // Lines outside the common subsequence are removed or added: a,b,c against a,c gives 3 + 2 - 2 *
  // 2 = 1.
  return a.size() + b.size() - 2 * lcs[0][0];
}

// Random texts over a small alphabet of lines: the diff turns one into the other and changes
// no more lines than the shortest edit does.
TEST(TextDiffTest, RandomTextsGiveShortestDiffsThatApply) {
  std::mt19937 rng(42);
  const std::vector<std::string> alphabet{"a\n", "b\n", "c\n", "d\n", "e"};
  auto randomText = [&](std::size_t maxLines) {
    std::string t;
    const std::size_t n = rng() % (maxLines + 1);
    for (std::size_t i = 0; i < n; ++i) {
      // The last entry, "e", is left out of the draw: without a line feed it would merge with the
      // next line.
      std::string l = alphabet[rng() % (alphabet.size() - 1)];
      t += l;
    }
    if (rng() % 4 == 0) t += "e";  // no line feed at the end
    return t;
  };
  for (int round = 0; round < 500; ++round) {
    const std::string before = randomText(round < 400 ? 12 : 60);
    const std::string after = randomText(round < 400 ? 12 : 60);
    SCOPED_TRACE(before + "|" + after);
    const std::string d = unifiedDiff(before, after, "p", "l");
    // Equal texts give no headers, so the subtraction of 2 below would wrap around.
    if (before == after) {
      EXPECT_EQ(d, "");
      continue;
    }
    EXPECT_EQ(applyDiff(before, d), after) << d;
    std::size_t changed = 0;
    for (const auto& l : linesOf(d)) changed += (l[0] == '+' || l[0] == '-') ? 1 : 0;
    // The two header lines also begin with - and +, and are taken off the count.
    EXPECT_EQ(changed - 2, shortestEdit(linesOf(before), linesOf(after))) << d;
  }
}

}  // namespace
}  // namespace quorvane::support
