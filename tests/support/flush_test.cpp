#include "support/flush.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace quorvane::support {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir()
      : path_(fs::temp_directory_path() /
              ("quorvane-flush-" + std::to_string(std::random_device{}()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path() const { return path_.generic_string(); }

 private:
  fs::path path_;
};

TEST(FlushTest, FlushDirectoryNeedsADirectory) {
  ScratchDir tmp;
  const std::string file = tmp.path() + "/file.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string dir;
    bool ok;
  };
  const std::vector<Case> cases = {
      {tmp.path(), true},
      {tmp.path() + "/missing", false},
      {file, false},
      {tmp.path() + std::string("\0x", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = flushDirectory(c.dir);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(r.error().message().starts_with("fsync " + c.dir + ": ")) << r.error().message();
    }
  }
}

#ifdef _WIN32
// Windows has no flush of a whole volume for an ordinary user: files are flushed one by one,
// and the whole-volume flush says it did nothing rather than claim success.
TEST(FlushTest, WindowsFlushesEachFile) {
  ScratchDir tmp;
  EXPECT_EQ(flushModeFor(tmp.path()), FlushMode::EachFile);
  EXPECT_FALSE(flushFileSystem(tmp.path()).has_value());
}
#endif

}  // namespace
}  // namespace quorvane::support
