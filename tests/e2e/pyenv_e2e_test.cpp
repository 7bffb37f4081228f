/*
 * Checks the exact uv command that update-stub runs, and how uv's failure becomes the tool's own.
 * A substitute uv, found first on PATH and steered by the FAKE_UV variables, echoes its arguments
 * to both streams and appends them to a log that the cases share, which is read after the loop.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "build_info.hpp"
#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

// update-stub runs uv in any directory, with uv's output passed through to our streams.
TEST(PyenvE2eTest, UpdateStub) {
  TempDir home, dir;
  const char* path = std::getenv("PATH");
  // The log is compared with the directory as uv sees it, with symbolic links resolved.
  const std::string root = std::filesystem::canonical(dir.path()).string();
  const std::string index = "--index=" + std::string(build::kUpdateBaseUrl) + "/simple";
  struct Case {
    std::string fail;
    int status;
    std::string out, err;
  } cases[] = {
      {"", 0,
       "更新虚拟环境中的 quorvane-stub ...\n"
       "uv stdout: pip install " +
           index +
           " --upgrade quorvane-stub\n"
           "quorvane-stub 更新完成。\n",
       "uv stderr: pip install " + index + " --upgrade quorvane-stub\n"},
      {"*", 1,
       "更新虚拟环境中的 quorvane-stub ...\n"
       "uv stdout: pip install " +
           index + " --upgrade quorvane-stub\n",
       "uv stderr: pip install " + index +
           " --upgrade quorvane-stub\n"
           "update-stub 失败: exit status 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail);
    // The extra argument must not show up in uv's command line. FAKE_UV_EXIT is set in both cases
    // but matters only when uv is told to fail: its 3 appears in the message, while the tool exits
    // with 1.
    auto r =
        runTool({.args = {"update-stub", "ignored"},
                 .cwd = dir.path(),
                 .home = home.path(),
                 .env = {{"PATH", std::string(QUORVANE_TEST_BIN_DIR) + ":" + (path ? path : "")},
                         {"FAKE_UV_LOG", dir / "uv.log"},
                         {"FAKE_UV_SAY", "1"},
                         {"FAKE_UV_FAIL", c.fail},
                         {"FAKE_UV_EXIT", "3"}}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // One line per case: the failed run is logged too, and is not retried.
  EXPECT_EQ(dir.read("uv.log"), root + "|pip install " + index + " --upgrade quorvane-stub\n" +
                                    root + "|pip install " + index + " --upgrade quorvane-stub\n");
}

}  // namespace
}  // namespace quorvane::testing
