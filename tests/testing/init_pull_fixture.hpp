#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "support/error.hpp"
#include "testing/fake_platform.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_context.hpp"

namespace quorvane::testing {

// `s` with every `from` replaced by `to`.
std::string replaceAll(std::string s, std::string_view from, std::string_view to);

// A fake platform with the workspace "ws1", an in-process context whose stored configuration
// points at it (no version check), and a working directory `cwd`. The fake uv comes first on
// the search path, in the context's environment and in the process's own (children inherit
// that one), and logs its calls to uvLog().
class InitPullFixture : public ::testing::Test {
 protected:
  InitPullFixture();

  // "<ok>" or the error's message.
  static std::string errorOf(const support::Result<void>& r);
  // The permission bits of `path`, or 0 when it cannot be queried.
  static mode_t modeOf(const std::string& path);
  // Every entry below `root` (except directories named ".quorvane") in byte order, one per line:
  // "d/" for a directory, "f=content" for a regular file, "l -> target" for a link, "p |" for
  // anything else.
  static std::string tree(const std::string& root);

  // The fake uv's calls, one "<dir>|<args>" line each, with `root` shown as "R".
  std::string uvCalls(const std::string& root) const;
  void clearUvLog() const;
  // Puts `dir` in front of the search path of the context and of the process.
  void prependPath(const std::string& dir);

  FakePlatform platform;
  TestContext t;
  TempDir work;
  std::string cwd;  // the canonical path of `work` ("/" separated), the commands' directory

 private:
  TempDir logDir_;
};

}  // namespace quorvane::testing
