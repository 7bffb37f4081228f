#include "sync/local_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

// Names Windows cannot hold, element by element; the rules are lexical, so they hold on every
// system the tests run on.
TEST(LocalNamesTest, WindowsNameProblem) {
  struct Case {
    std::string rel, problem;
  } cases[] = {
      {"pycodes/a.py", ""},
      {"pycodes/模型/a b.py", ""},
      {"pycodes/a\x7F.py", ""},
      {"pycodes/.hidden", ""},
      {"pycodes/COM0.txt", ""},
      {"pycodes/COM10", ""},
      {"pycodes/CONSOLE.py", ""},
      {"pycodes/icon.py", ""},
      {"pycodes/CON", "名称 \"CON\" 是 Windows 的设备名"},
      {"pycodes/con.py", "名称 \"con.py\" 是 Windows 的设备名"},
      {"pycodes/Nul.tar.gz", "名称 \"Nul.tar.gz\" 是 Windows 的设备名"},
      {"pycodes/prn  .txt", "名称 \"prn  .txt\" 是 Windows 的设备名"},
      {"pycodes/aux/x.py", "名称 \"aux\" 是 Windows 的设备名"},
      {"pycodes/com1.log", "名称 \"com1.log\" 是 Windows 的设备名"},
      {"procs/LPT9.pr.m", "名称 \"LPT9.pr.m\" 是 Windows 的设备名"},
      {"pycodes/COM\u00B9.txt", "名称 \"COM\u00B9.txt\" 是 Windows 的设备名"},
      {"pycodes/a.", "名称 \"a.\" 以点或空格结尾, Windows 不允许"},
      {"pycodes/a ", "名称 \"a \" 以点或空格结尾, Windows 不允许"},
      {"pycodes/d../x.py", "名称 \"d..\" 以点或空格结尾, Windows 不允许"},
      {"pycodes/CON ", "名称 \"CON \" 以点或空格结尾, Windows 不允许"},
      {"pycodes/a<b", "名称 \"a<b\" 含有 Windows 不允许的字符 \"<\""},
      {"pycodes/a>b", "名称 \"a>b\" 含有 Windows 不允许的字符 \">\""},
      {"pycodes/c:x.py", "名称 \"c:x.py\" 含有 Windows 不允许的字符 \":\""},
      {"pycodes/a\"b", "名称 \"a\"b\" 含有 Windows 不允许的字符 \"\"\""},
      {"pycodes/a|b", "名称 \"a|b\" 含有 Windows 不允许的字符 \"|\""},
      {"pycodes/a?", "名称 \"a?\" 含有 Windows 不允许的字符 \"?\""},
      {"pycodes/*", "名称 \"*\" 含有 Windows 不允许的字符 \"*\""},
      {"pycodes/a\\..\\..\\x", "名称 \"a\\..\\..\\x\" 含有 Windows 不允许的字符 \"\\\""},
      {"pycodes/a\x01", "名称 \"a\\x01\" 含有 Windows 不允许的字符 \"\\x01\""},
      {"pycodes/d\x1F/x.py", "名称 \"d\\x1f\" 含有 Windows 不允许的字符 \"\\x1f\""},
      {"pycodes/a\xFF.py", "名称 \"pycodes/a\xFF.py\" 不是 UTF-8, Windows 无法保存"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(windowsNameProblem(c.rel), c.problem);
  }
}

TEST(LocalNamesTest, FoldCase) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"pycodes/Readme.MD", "pycodes/README.md", true},
      {"Äpfel-ÿ", "äPFEL-Ÿ", true},
      {"ΣΟΦΟΣ", "σοφος", true},
      {"ΆΈΉΊΌΎΏ", "άέήίόύώ", true},
      {"Ёжик-Ґ", "ёЖИК-ґ", true},
      {"Ĳ-Ł-Ž", "ĳ-ł-ž", true},
      {"Ａｂ", "ａＢ", true},
      {"ß", "SS", false},
      {"模型", "模型", true},
      {"a\xFF", "A\xFF", true},
      {"a\xFF", "a\xFE", false},
      {"a.py", "a.py ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.same);
  }
  EXPECT_EQ(foldCase("ab\xC3\xA4-z"), "AB\xC3\x84-Z");
}

#ifdef _WIN32
// Windows only: the volume's own upper-case table.
// Letters beyond the built-in table fold as the volume folds them, so that two listed names
// that NTFS takes for one are one here too.
TEST(LocalNamesTest, FoldCaseFollowsTheVolume) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"\u01CD.py", "\u01CE.py", true},  // Ǎ ǎ
      {"\u1F08.py", "\u1F00.py", true},  // Ἀ ἀ
      {"\u0245x", "\u028Cx", true},      // Ʌ ʌ
      {"ß", "SS", false},
      {"\u01CD.py", "A.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.same);
  }
}
#endif

// The first claim of a name wins; a later one that differs from it (or from a directory above
// it) only in letter case conflicts with it, and an exact repeat does not.
TEST(LocalNamesTest, CaseClaims) {
  struct Step {
    std::string rel, conflict;
  } steps[] = {
      {"pycodes/pkg/A.txt", ""},   {"pycodes/pkg/a.txt", "pycodes/pkg/A.txt"},
      {"pycodes/pkg/A.txt", ""},   {"pycodes/PKG/b.py", "pycodes/pkg"},
      {"PyCodes/c.py", "pycodes"}, {"pycodes/pkg/a.txt/x", "pycodes/pkg/A.txt"},
      {"pycodes/pkg/b.py", ""},    {"pycodes/pkg/B.PY", "pycodes/pkg/b.py"},
  };
  CaseClaims claims;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.rel);
    EXPECT_EQ(claims.conflict(s.rel), s.conflict);
    if (s.conflict.empty()) claims.add(s.rel);
  }
}

}  // namespace
}  // namespace quorvane::sync
