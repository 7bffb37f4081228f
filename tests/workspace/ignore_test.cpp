/*
 * Pins down how ignore patterns are read from the ignore file and how they decide on a path. Most
 * tests are tables: a case writes an ignore file into a fresh temporary directory, loads a matcher
 * from it and compares either the verdict on a path or the list of patterns kept. GlobMatching
 * calls matchPattern directly, without a file, and AddPattern starts from an empty matcher, so
 * neither sees the built-in patterns.
 */
#include "workspace/ignore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace quorvane::workspace {
namespace {

using quorvane::testing::TempDir;

// The patterns a matcher holds beyond the five built-in ones, one per line, "[dir]" marking a
// directory-only pattern.
std::string userPatterns(const IgnoreMatcher& m) {
  std::string out;
  // Built-in patterns come first in the list, so index 5 is the first one from the file. With no
  // more than five patterns the result is empty.
  for (std::size_t i = 5; i < m.patterns().size(); ++i) {
    const auto& p = m.patterns()[i];
    out += p.pattern + (p.dirOnly ? " [dir]" : "") + "\n";
  }
  return out;
}

IgnoreMatcher matcherWithFile(const TempDir& dir, std::string_view content) {
  // The file has to be on disk before the load, because the matcher is built from what the root
  // directory holds at that moment.
  dir.write(".quorvane/ignore.txt", content);
  return loadIgnoreMatcher(dir.path());
}

TEST(IgnoreTest, NoFileGivesTheBuiltInPatterns) {
  TempDir dir;
  IgnoreMatcher m = loadIgnoreMatcher(dir.path());
  std::string all;
  for (const auto& p : m.patterns()) all += p.pattern + (p.dirOnly ? " [dir]" : "") + "\n";
  EXPECT_EQ(all, ".git [dir]\n.quorvane [dir]\n.venv [dir]\n__pycache__ [dir]\n*.pyc\n");
}

// Runs whole lines through file reading and matching together. A pattern with a slash is compared
// with the whole path, so "pycodes/tmp/" misses "a/pycodes/tmp", while "build/" also finds
// "pycodes/build". "!" has no special meaning: "[!a].py" matches "a.py" because "a" is simply in
// the class. One trailing slash is taken off as the directory mark, so "logs//" keeps "logs/",
// which the path "logs" cannot equal.
TEST(IgnoreTest, WorkedExamples) {
  struct Case {
    std::string line;  // as written in the ignore file; empty: built-in patterns only
    std::string relPath;
    bool isDir;
    bool ignored;
  } cases[] = {
      {"", "pkg/mod.pyc", false, true},
      {"", "cache.pyc", true, true},
      {"", "pycodes/pkg/__pycache__", true, true},
      {"", "notes/__pycache__", false, false},
      {"", ".quorvane", true, true},
      {"", "pycodes/.git", true, true},
      {"", ".venv", false, false},
      {"build/", "build", true, true},
      {"build/", "pycodes/build", true, true},
      {"build/", "build", false, false},
      {"docs/*.md", "docs/a.md", false, true},
      {"docs/*.md", "docs/sub/a.md", false, false},
      {"docs/*.md", "x/docs/a.md", false, false},
      {"/build", "build", true, false},
      {"*.LOG", "run.log", false, false},
      {"!keep.py", "keep.py", false, false},
      {"?.py", "a.py", false, true},
      {"?.py", "ab.py", false, false},
      {"[ab].py", "b.py", false, true},
      {"[!a].py", "a.py", false, true},
      {"a[", "a[", false, false},
      {"data\\raw", "data/raw", false, true},
      {"data\\raw\\", "data/raw", true, false},
      {"# tmp", "tmp", false, false},
      {"*", "pycodes/pkg/mod.py", false, true},
      {"*", "procs", true, true},
      {"pycodes/tmp/", "pycodes/tmp", true, true},
      {"pycodes/tmp/", "a/pycodes/tmp", true, false},
      {"logs//", "logs", true, false},
      {"*.tmp # note", "a.tmp", false, false},
      {"*.tmp # note", "a.tmp # note", false, true},
      // The path handed in may use backslashes too.
      {"", "pkg\\mod.pyc", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.relPath);
    TempDir dir;
    // The added line feed turns an empty `line` into a blank line, which adds no pattern.
    IgnoreMatcher m = matcherWithFile(dir, c.line + "\n");
    EXPECT_EQ(m.ShouldIgnore(c.relPath, c.isDir), c.ignored);
  }
}

TEST(IgnoreTest, GlobMatching) {
  struct Case {
    std::string pattern, relPath;
    bool match;
  } cases[] = {
      {"*", "a/b", true},  // no "/" in the pattern: the last element is enough
      {"a*", "a/b", false},
      {"a*", "abc", true},
      {"*", "", true},
      {"**.py", "x.py", true},
      {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", false},
      {"a/*", "a/b/c", false},
      {"a/b", "a/b", true},
      {"a/b", "x/a/b", false},
      {"?", "\xC3\xA9", true},  // one UTF-8 character
      {"??", "\xC3\xA9", false},
      {"?", "\xE4\xB8\xAD", true},
      {"?", "\xff", true},  // an invalid byte counts as one character
      {"a?b", "a/b", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[\xC3\xA9-\xC3\xAB]", "\xC3\xAA", true},  // ranges by code point
      {"[\xC3\xA9-\xC3\xAB]", "\xC3\xAC", false},
      {"[\xC3\xA9]", "\xC3", false},
      {"[a\xE4\xB8\xAD]", "\xE4\xB8\xAD", true},
      {"[z-a]", "m", false},
      {"[a^]", "^", true},
      {"a[/]b", "a/b", true},  // a class can match "/"
      {"a[^x]b", "a/b", true},
      {"d/a[^x]b", "d/a/b", true},
      {"*[/x]*b", "x/ab", true},  // needs the earlier star to give way
      {"[a]]", "a]", true},       // "]" outside a class is literal
      {"a]", "a]", true},
      {"a-b", "a-b", true},
      {"a\\b", "a/b", true},
      {"a\\b", "a\\b", true},
      {"*.pyc", "a.PYC", false},
      {"*.pyc", "d/x.pyc", true},
      {"**", "a", true},
      {"*/x.c", "a/x.c", true},
      {"*/x.c", "a/b/x.c", false},
      {"*.py", "\xff.py", true},  // an invalid byte before the ending
      {"*x", "\xE4\xB8\xADx", true},
      {"*\xC3\xA9", "x\xC3\xA9", true},
      {"a\xC3", "a\xC3", true},
      {"a\xC3", "a\xC3\xA9", false},
      {"*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
      // Malformed patterns match nothing.
      {"[", "[", false},
      {"a[", "a[", false},
      {"[a", "a", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[^]", "a", false},
      {"[^", "a", false},
      {"[-a]", "a", false},
      {"[a-]", "a", false},
      {"[a-b-c]", "a", false},
      {"[a--]", "a", false},
      {"[\xff]", "\xff", false},
      {"[a-\xC3]", "a", false},
      {"*[", "x", false},
      {"x[]", "x", false},  // also when the text alone would already fail
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.relPath);
    // The arguments are the pattern first and the path second; swapping them would still compile,
    // since both are strings.
    EXPECT_EQ(matchPattern(c.pattern, c.relPath), c.match);
  }
}

TEST(IgnoreTest, FileLines) {
  // This is the longest line accepted, counted without its line feed but with a carriage return.
  // So 65535 bytes followed by "\r\n" count as 65536 and end the reading, and lines after that are
  // lost while earlier ones stay. The limit holds per line, not for the file: 70000 blank lines
  // before "a" do no harm.
  const std::string max(65535, 'x');
  struct Case {
    std::string name, content, patterns;
  } cases[] = {
      {"blank and comment lines", "\n   \n\t\n# c\n   # indented\n#\n", ""},
      {"trimmed", "  *.tmp \t\n", "*.tmp\n"},
      {"comment sign inside", "*.tmp # note\n", "*.tmp # note\n"},
      {"unicode blanks", "\xE3\x80\x80*.tmp\xC2\xA0\xE2\x80\xA8\n", "*.tmp\n"},
      {"no final line feed", "a\nb/", "a\nb [dir]\n"},
      {"crlf", "a\r\nb/\r\n\r\n# c\r\n", "a\nb [dir]\n"},
      {"lone slash", "/\n", ""},
      {"double trailing slash", "logs//\n", "logs/ [dir]\n"},
      {"trailing backslash", "data\\raw\\\n", "data/raw/\n"},
      {"byte-order mark belongs to the first line", "\xEF\xBB\xBF*.tmp\n*.b\n",
       "\xEF\xBB\xBF*.tmp\n*.b\n"},
      {"byte-order mark before a comment", "\xEF\xBB\xBF# c\n", "\xEF\xBB\xBF# c\n"},
      {"binary bytes", std::string("\xff\x00z\n", 4) + "x\xE2@@\n",
       std::string("\xff\x00z\n", 4) + "x\xE2@@\n"},
      {"line of 65535 bytes", "a\n" + max + "\nb\n", "a\n" + max + "\nb\n"},
      {"line of 65536 bytes ends reading", "a\n" + max + "y\nb\n", "a\n"},
      {"line of 65535 bytes and a carriage return", "a\n" + max + "\r\nb\n", "a\n"},
      {"last line of 65535 bytes", "a\n" + max, "a\n" + max + "\n"},
      {"last line of 65536 bytes", "a\n" + max + "y", "a\n"},
      {"long line after many lines", std::string(70000, '\n') + "a\n" + max + "yy\nb\n", "a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Comparing the whole list, not just a verdict, also shows the order of the patterns, their
    // directory marks and any line that should have been dropped.
    EXPECT_EQ(userPatterns(matcherWithFile(dir, c.content)), c.patterns);
  }
}

TEST(IgnoreTest, UnreadableIgnoreFileGivesBuiltInsOnly) {
  TempDir dir;
  dir.write(".quorvane/ignore.txt/x", "");  // a directory: open works, read fails
  // The load has no error to report here; it falls back to the five built-in patterns.
  EXPECT_EQ(loadIgnoreMatcher(dir.path()).patterns().size(), 5u);
}

TEST(IgnoreTest, AddPattern) {
  IgnoreMatcher m;
  // An empty text and a lone slash add nothing. The directory mark is looked for before
  // backslashes become slashes, so "a/" turns into a directory pattern "a", but "e\" turns into
  // the plain pattern "e/".
  for (const char* p : {"", "/", "a/", "b", "c\\d", "e\\"}) m.addPattern(p);
  std::string all;
  for (const auto& p : m.patterns()) all += p.pattern + (p.dirOnly ? " [dir]" : "") + "\n";
  EXPECT_EQ(all, "a [dir]\nb\nc/d\ne/\n");
  // The same pattern "a" rejects a file and accepts a directory, at any depth because it holds no
  // slash.
  EXPECT_FALSE(m.ShouldIgnore("a", false));
  EXPECT_TRUE(m.ShouldIgnore("x/a", true));
  // The slash left in "e/" makes it compare with the whole path, and "e" lacks that slash, so
  // neither a file nor a directory matches.
  EXPECT_FALSE(m.ShouldIgnore("e", false));
  EXPECT_FALSE(m.ShouldIgnore("e", true));
}

}  // namespace
}  // namespace quorvane::workspace
