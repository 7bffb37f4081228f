/*
 * Checks the metadata of a workspace: the paths of its files, the upward search for its root, and
 * loading and saving the workspace ID and the file state as JSON. Two helpers write raw text into
 * a fresh directory and turn the outcome of the load into one string, so a table can list
 * successes and errors side by side. The save tests compare exact bytes, with a fake clock
 * supplying the time, and then load the file again. Two tests with large states cover reading in
 * several pieces.
 */
#include "workspace/metadata.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <string>

#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "testing/fakes.hpp"
#include "testing/printers.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::workspace {
namespace {

using quorvane::testing::TempDir;

// Loads `content` as the ID file of a fresh workspace. The prefixes "id " and "error: " keep an ID
// from being mistaken for a message.
std::string loadIdFrom(const std::string& content) {
  TempDir dir;
  dir.write(".quorvane/workspace_id.json", content);
  auto info = loadWorkspaceInfo(dir.path());
  return info ? "id " + info->WorkspaceID : "error: " + info.error().message();
}

// Loads `content` as a file state and prints version, time and entries in the order the map yields
// them, for instance "1.0 7 {a=x;b=y;}". A missing version prints as nothing, so the result of an
// empty state starts with a blank: " 0 {}".
std::string loadStateFrom(const std::string& content) {
  TempDir dir;
  dir.write(".quorvane/file_state.json", content);
  auto st = loadFileState(dir.path());
  if (!st) return "error: " + st.error().message();
  std::string out = st->Version + " " + std::to_string(st->LastSyncTime) + " {";
  // hex() gives back the stored text even when it is no hash, so "not a hash" prints unchanged.
  for (const auto& [k, v] : st->Files) out += std::string(k) + "=" + v.hex() + ";";
  return out + "}";
}

TEST(MetadataTest, Paths) {
  EXPECT_EQ(workspaceMetaDir("/w"), "/w/.quorvane");
  EXPECT_EQ(workspaceIDPath("/w"), "/w/.quorvane/workspace_id.json");
  EXPECT_EQ(workspaceStatePath("/w"), "/w/.quorvane/file_state.json");
  EXPECT_EQ(ignoreFilePath("/w"), "/w/.quorvane/ignore.txt");
}

// The root of a workspace is found from any folder below it, the nearest one first; the walk
// never goes above its ceiling (the home directory), which it looks at only when it starts
// there, and passes by folders that do not exist.
TEST(MetadataTest, FindWorkspaceRootWalksUpToTheNearestWorkspace) {
  TempDir dir;
  // The results are compared with `base` as a prefix and cut at its length, so it is brought into
  // clean form first.
  const std::string base = support::cleanPath(dir.path());
  dir.write("home/ws/.quorvane/workspace_id.json", R"({"workspace_id": "w"})");
  dir.write("home/ws/pycodes/sub/a.py", "");
  dir.write("home/ws/inner/.quorvane/workspace_id.json", R"({"workspace_id": "i"})");
  // This folder has a metadata directory but no ID file, which is not enough to make it a root:
  // the search goes on to "home/ws".
  dir.write("home/ws/nometa/.quorvane/ignore.txt", "");
  dir.write("home/plain/x", "");
  // This workspace lies above the ceiling used in most cases. A walk that went too far would find
  // it instead of reporting none.
  dir.write(".quorvane/workspace_id.json", R"({"workspace_id": "above home"})");
  struct Case {
    std::string start, ceiling, want;  // paths below `base`
  } cases[] = {
      {"/home/ws", "/home", "/home/ws"},
      {"/home/ws/pycodes/sub", "/home", "/home/ws"},
      {"/home/ws/pycodes/sub/missing/deeper", "/home", "/home/ws"},
      {"/home/ws/inner", "/home", "/home/ws/inner"},
      {"/home/ws/nometa", "/home", "/home/ws"},
      {"/home/plain", "/home", "<none>"},  // the ceiling stops the walk below the outer folder
      {"/home", "/home", "<none>"},
      {"/home/plain", "", ""},  // without a ceiling the folder above is found
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " | " + c.ceiling);
    // An empty ceiling must be passed on as empty. Adding `base` to it would make `base` itself
    // the ceiling and hide the workspace there.
    auto found = findWorkspaceRoot(base + c.start, c.ceiling.empty() ? "" : base + c.ceiling);
    EXPECT_EQ(found ? found->substr(std::min(found->size(), base.size())) : "<none>", c.want);
    if (found) {
      // The cut above drops the front of the path unseen, so a wrong folder with the same ending
      // would pass without this check.
      EXPECT_EQ(found->substr(0, base.size()), base);
    }
  }
}

// Keys match in any letter case, and of two matching keys the later one counts, hence "b". A
// missing, empty or null ID gives the same error, but a single blank is accepted as an ID.
TEST(MetadataTest, LoadWorkspaceInfo) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {R"({"workspace_id": "w-1"})", "id w-1"},
      {R"({"WORKSPACE_ID": "w-2"})", "id w-2"},
      {R"({"workspace_id": "a", "Workspace_Id": "b"})", "id b"},
      {R"({"workspace_id": " ", "other": 1})", "id  "},
      {"{}", "error: workspace_id 缺失"},
      {R"({"workspace_id": ""})", "error: workspace_id 缺失"},
      {R"({"workspace_id": null})", "error: workspace_id 缺失"},
      {"null", "error: workspace_id 缺失"},
      {R"({"workspace_id": 5})",
       R"(error: json: cannot decode number into field "workspace_id" of type string)"},
      {R"({"workspace_id": "w)",
       "error: json: parse error at line 1, column 20: syntax error while parsing value - invalid "
       "string: missing closing quote; last read: '\"w'"},
      {"",
       "error: json: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(loadIdFrom(c.content), c.want);
  }
  TempDir dir;
  // Nothing was written into this directory, so the message must name the full path and the reason
  // from the system.
  EXPECT_EQ(loadWorkspaceInfo(dir.path()).error().message(),
            "open " + dir.path() + "/.quorvane/workspace_id.json: No such file or directory");
}

TEST(MetadataTest, SaveWorkspaceInfoCreatesTheDirectory) {
  TempDir dir;
  ASSERT_TRUE(saveWorkspaceInfo(dir.path(), "w-1&2"));
  EXPECT_EQ(dir.read(".quorvane/workspace_id.json"), "{\n  \"workspace_id\": \"w-1\\u00262\"\n}");
#ifndef _WIN32
  // POSIX only: permission bits.
  EXPECT_EQ(testing::permissionBits(dir / ".quorvane"), 0755u);
  EXPECT_EQ(testing::permissionBits(dir / ".quorvane/workspace_id.json"), 0600u);
#endif
  EXPECT_EQ(loadWorkspaceInfo(dir.path())->WorkspaceID, "w-1&2");
}

// A link at a metadata file's place (a workspace that came as an archive, say) is replaced by
// the file; the file it names, outside the workspace, is never written.
#ifndef _WIN32
// POSIX only: symbolic links and permission bits.
TEST(MetadataTest, SavesReplaceALinkAtTheirPlaceInsteadOfWritingThroughIt) {
  struct Case {
    std::string name;
    std::function<support::Result<void>(const std::string& root)> save;
  } cases[] = {
      {"workspace_id.json", [](const std::string& root) { return saveWorkspaceInfo(root, "w"); }},
      {"file_state.json",
       [](const std::string& root) {
         // saveFileState fills in the version and time of the state it is given, so it needs a
         // named object that it can change.
         FileState st;
         testing::FakeClock clock(5);
         return saveFileState(root, st, clock);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("home/.bashrc", "precious");
    dir.write("root/.quorvane/ignore.txt", "");
    const std::string place = dir / ("root/.quorvane/" + c.name);
    // A relative link is resolved from the directory that holds it, here root/.quorvane, so two
    // steps up lead to the real home/.bashrc. A save that followed the link would therefore damage
    // that file and be noticed below.
    ASSERT_EQ(::symlink("../../home/.bashrc", place.c_str()), 0);
    ASSERT_TRUE(c.save(dir / "root"));
    struct stat st {};
    // lstat looks at the place itself. stat would follow a link that was still there and report
    // the regular file behind it, hiding the failure.
    ASSERT_EQ(::lstat(place.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.read("home/.bashrc"), "precious");
  }
}
#endif

TEST(MetadataTest, SaveFileStateBytes) {
  TempDir dir;
  testing::FakeClock clock(1700000123);
  FileState st;
  // The entries are given out of order and are expected sorted by byte value, which puts the
  // capital "B.py" before "a.py".
  st.Files = {{"b.py", "bb"}, {"a.py", "aa"}, {"B.py", "cc"}, {"x&y.py", "dd"}};
  ASSERT_TRUE(saveFileState(dir.path(), st, clock));
  // Saving also updates the caller's state: the empty version becomes "1.0" and the time is taken
  // from the clock.
  EXPECT_EQ(st.Version, "1.0");
  EXPECT_EQ(st.LastSyncTime, 1700000123);
  EXPECT_EQ(dir.read(".quorvane/file_state.json"),
            "{\n"
            "  \"version\": \"1.0\",\n"
            "  \"last_sync_time\": 1700000123,\n"
            "  \"files\": {\n"
            "    \"B.py\": \"cc\",\n"
            "    \"a.py\": \"aa\",\n"
            "    \"b.py\": \"bb\",\n"
            "    \"x\\u0026y.py\": \"dd\"\n"
            "  }\n"
            "}");
#ifndef _WIN32
  // POSIX only: permission bits.
  EXPECT_EQ(testing::permissionBits(dir / ".quorvane/file_state.json"), 0600u);
#endif
  EXPECT_EQ(loadFileState(dir.path())->Files, st.Files);
}

TEST(MetadataTest, LargeStateRoundTrips) {
  // Several times the reader's piece size, names of multi-byte characters and one hash of
  // another form, so that entries and characters straddle the pieces.
  TempDir dir;
  testing::FakeClock clock(1700000123);
  SnapshotBuilder b;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "pycodes/\xE4\xB8\xAD\xE6\x96\x87/" + std::to_string(i) + ".py";
    b.add(name, std::string_view(support::sha256Hex(name)));
  }
  b.add("odd", std::string_view("not a hash"));
  FileState st;
  // take() is called on the builder as an rvalue, so every add has to come before this line.
  st.Files = std::move(b).take();
  ASSERT_TRUE(saveFileState(dir.path(), st, clock));
  // Guards the purpose of the test. An entry takes about 98 bytes (a name of 22, a hash of 64, and
  // indentation and punctuation), so 3000 of them make roughly 290000 bytes, above the 262144
  // asked for here. Shorter names or fewer entries could drop below that.
  ASSERT_GT(dir.read(".quorvane/file_state.json").size(), 4u * 64 * 1024);
  auto loaded = loadFileState(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Files, st.Files);
  EXPECT_EQ(loaded->LastSyncTime, 1700000123);
}

TEST(MetadataTest, ALargeStateInAnotherFormIsRepairedAcrossPieces) {
  // Compact, so that the general reader takes it, several pieces long, and every name with a
  // byte that is not UTF-8 and a lone surrogate escape, so that repairs straddle the pieces.
  TempDir dir;
  std::string text = R"({"version":"1.0","files":{)";
  for (int i = 0; i < 5000; ++i) {
    text += std::string(i == 0 ? "" : ",") + "\"d\xff" + std::to_string(i) + "\\ud800.py\":\"h" +
            std::to_string(i) + "\"";
  }
  dir.write(".quorvane/file_state.json", text + "}}");
  ASSERT_GT(text.size(), 64u * 1024);
  auto loaded = loadFileState(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The number in each name keeps the names distinct after the repair, so a smaller count would
  // mean lost or merged entries.
  EXPECT_EQ(loaded->Files.size(), 5000u);
  for (int i : {0, 2600, 4999}) {
    // Both the bad byte and the lone surrogate become U+FFFD, which is EF BF BD in UTF-8. Entry 0
    // is thus "d", U+FFFD, "0", U+FFFD, ".py". The first, a middle and the last entry are looked
    // up.
    const std::string name = "d\xEF\xBF\xBD" + std::to_string(i) + "\xEF\xBF\xBD.py";
    auto hash = loaded->Files.find(name);
    ASSERT_TRUE(hash) << i;
    EXPECT_TRUE(*hash == "h" + std::to_string(i));
  }
}

TEST(MetadataTest, AStatePathWithANulByteIsRefused) {
  // The path up to the NUL names a readable state, which must not be taken for this one.
  TempDir dir;
  dir.write("decoy", R"({"version": "1.0", "files": {"a.py": "x"}})");
  // The "/" binds tighter than the "+", so the NUL ends up behind "decoy" in the root path. The
  // metadata path is appended after it, and a C-style open would stop at the NUL and read the
  // decoy.
  auto loaded = loadFileState(dir / "decoy" + std::string(1, '\0'));
  ASSERT_FALSE(loaded);
  // Just the end of the message is compared, since the temporary directory in front of it differs
  // from run to run.
  EXPECT_TRUE(loaded.error().message().ends_with(": Invalid argument")) << loaded.error().message();
}

// A version and a file mode that already exist survive a save, in contrast to the "1.0" and 0600
// of a new file. The time is replaced, and files that were null are written as an empty object.
TEST(MetadataTest, SaveFileStateKeepsVersionAndMode) {
  TempDir dir;
  dir.write(".quorvane/file_state.json",
            R"({"version": "0.9", "last_sync_time": 5, "files": null})");
#ifndef _WIN32
  ::chmod((dir / ".quorvane/file_state.json").c_str(), 0644);
#endif
  FileState st = loadFileState(dir.path()).value();
  testing::FakeClock clock(1700000000);
  ASSERT_TRUE(saveFileState(dir.path(), st, clock));
  EXPECT_EQ(dir.read(".quorvane/file_state.json"),
            "{\n  \"version\": \"0.9\",\n  \"last_sync_time\": 1700000000,\n  \"files\": {}\n}");
#ifndef _WIN32
  // POSIX only: permission bits.
  EXPECT_EQ(testing::permissionBits(dir / ".quorvane/file_state.json"), 0644u);
#endif
}

// Repeated keys have their own rules. A second "files" object replaces the first instead of
// joining it, so a=1 followed by b=2 leaves b, and a later null empties the map. Within the map
// the later string wins, but null leaves an earlier value alone: "a" stays "1", while "b", which
// had none, becomes empty. A syntax error is reported ahead of a wrong type that comes earlier in
// the text, as the row with the stray comma shows.
TEST(MetadataTest, LoadFileState) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {R"({"version": "1.0", "last_sync_time": 7, "files": {"a": "x", "b": "y"}})",
       "1.0 7 {a=x;b=y;}"},
      {R"({"version": "1.0", "last_sync_time": 7})", "1.0 7 {}"},
      {R"({"files": null})", " 0 {}"},
      {"null", " 0 {}"},
      {R"({"FILES": {"a": "1"}, "Last_Sync_Time": -3, "extra": [1]})", " -3 {a=1;}"},
      {R"({"files": {"a": "1", "a": "2"}})", " 0 {a=2;}"},
      {R"({"files": {"a": "1"}, "files": {"b": "2"}})", " 0 {b=2;}"},
      {R"({"files": {"a": "1"}, "FILES": null})", " 0 {}"},
      {R"({"files": {"a": "not a hash"}})", " 0 {a=not a hash;}"},
      {R"({"files": {"a": "1", "a": null, "b": null, "c": null, "c": "3"}})", " 0 {a=1;b=;c=3;}"},
      {R"({"files": {"a": {"x": 1}}})",
       R"(error: json: cannot decode object into field "files" of type map of strings)"},
      {R"({"version": [], "files": {"a": 1}})",
       R"(error: json: cannot decode array into field "version" of type string)"},
      {R"({"files": {"a": 1}, })",
       "error: json: parse error at line 1, column 21: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {"[1]", "error: json: cannot decode array into a record"},
      {"\xEF\xBB\xBF{}",
       "error: json: invalid character U+FEFF (byte-order mark) looking for beginning of value"},
      {R"({"files": {"a\ud800": "1", "\u4e2d\ud83d\ude00": "2", "中": "3"}})",
       " 0 {a\xEF\xBF\xBD=1;\xE4\xB8\xAD=3;\xE4\xB8\xAD\xF0\x9F\x98\x80=2;}"},
      {R"("x")", "error: json: cannot decode string into a record"},
      {R"({"files": {"a": 1}})",
       R"(error: json: cannot decode number into field "files" of type map of strings)"},
      {R"({"files": ["a"]})",
       R"(error: json: cannot decode array into field "files" of type map of strings)"},
      {R"({"last_sync_time": 1.5})",
       R"(error: json: cannot decode number into field "last_sync_time" of type int64)"},
      {R"({"last_sync_time": "5"})",
       R"(error: json: cannot decode string into field "last_sync_time" of type int64)"},
      {R"({"version": "1.0", "files": {"a": "x")",
       "error: json: parse error at line 1, column 38: syntax error while parsing object - "
       "unexpected end of input; expected '}'"},
      {"{} {}",
       "error: json: parse error at line 1, column 4: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {std::string("\x00\x01\xff", 3),
       "error: json: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // One comparison covers the version, the time, the entries and their order, or else the
    // complete error text.
    EXPECT_EQ(loadStateFrom(c.content), c.want);
  }
}

}  // namespace
}  // namespace quorvane::workspace
