#include "sync/group_commit.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/flush.hpp"
#include "sync/downloads.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_context.hpp"

namespace quorvane::sync {
namespace {

using support::FlushMode;
using support::Result;

std::string show(const Result<void>& r) { return r ? "ok" : r.error().message(); }

// Entries are placed in the order they were added, each with the outcome of its flush; the
// first placement that fails drops the entries after it and is what the caller learns.
TEST(GroupCommitTest, PlacesInOrderWithTheOutcomeOfEachFlush) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::optional<FlushMode> mode;
    std::string placed;  // "index:outcome" of each placement
  } cases[] = {
      {"each file", FlushMode::EachFile, "0:ok 1:ok 2:fsync f2: boom 3:ok "},
      // A whole-file-system flush covers every file: no file's own flush runs.
      {"file system", FlushMode::FileSystem, "0:ok 1:ok 2:ok 3:ok "},
      {"flushed later", std::nullopt, "0:ok 1:ok 2:ok 3:ok "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only Linux flushes one whole file system (the portable build flushes each file).
    if (c.mode == FlushMode::FileSystem && !support::flushFileSystem(dir.path())) continue;
    std::string placed;
    {
      GroupCommit commit(c.mode);
      for (int i = 0; i < 5; ++i) {
        std::optional<GroupCommit::Flush> flush;
        if (i != 1) {  // entry 1 has nothing to flush
          flush = GroupCommit::Flush{dir.path(), [i]() -> Result<void> {
                                       if (i == 2) return support::fail("fsync f2: boom");
                                       return {};
                                     }};
        }
        commit.add(std::move(flush), [i, &placed](Result<void> flushed) -> Result<void> {
          placed += std::to_string(i) + ":" + show(flushed) + " ";
          if (i == 3) return support::fail("rename f3: gone");
          return {};
        });
      }
      EXPECT_EQ(show(commit.placeAll()), "rename f3: gone");
      EXPECT_EQ(show(commit.placeFlushed()), "rename f3: gone");
      EXPECT_TRUE(commit.idle());
    }
    EXPECT_EQ(placed, c.placed);
  }
}

// A slow flush holds nobody: adding and placing what is ready return at once, and the entries
// are placed in their order once it ends.
TEST(GroupCommitTest, ASlowFlushNeverHoldsTheCaller) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<int> placed;
  GroupCommit commit(FlushMode::EachFile);
  for (int i = 0; i < 3; ++i) {
    commit.add(GroupCommit::Flush{"",
                                  [i, released]() -> Result<void> {
                                    if (i == 0) released.wait();
                                    return {};
                                  }},
               [i, &mu, &placed](Result<void>) -> Result<void> {
                 std::lock_guard lock(mu);
                 placed.push_back(i);
                 return {};
               });
  }
  EXPECT_TRUE(commit.placeFlushed());
  EXPECT_FALSE(commit.idle());
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(placed.empty());
  }
  release.set_value();
  EXPECT_TRUE(commit.placeAll());
  EXPECT_EQ(placed, (std::vector<int>{0, 1, 2}));
}

TEST(GroupCommitTest, FlushSettingIsEachOrUnset) {
  testing::TempDir dir;
  struct Case {
    std::string value, want;
  } cases[] = {
      {"each", "each file"},
      {"", "default"},
      {"none", "QUORVANE_FLUSH 只能是 \"each\" 或不设置: \"none\""},
  };
  const FlushMode fallback = support::flushModeFor(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::TestContext t;
    t.env.set("QUORVANE_FLUSH", c.value);
    auto mode = flushModeOf(t.ctx, dir.path());
    std::string got = !mode                                               ? mode.error().message()
                      : *mode == FlushMode::EachFile && c.value == "each" ? "each file"
                      : *mode == fallback                                 ? "default"
                                                                          : "?";
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace quorvane::sync
