/*
 * Checks how Error builds its message from a template or an errno value, and that wrapping keeps
 * the cause.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quorvane::support {
namespace {

TEST(ErrorTest, WrapInsertsCauseAndKeepsIt) {
  Error cause("boom");
  Error e = Error::wrap("上传 a.py 失败: %w", cause);
  EXPECT_EQ(e.message(), "上传 a.py 失败: boom");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "boom");
}

TEST(ErrorTest, WrapInsertsArgumentsLiterally) {
  // Inserted text is not scanned again: the argument's own %w stays, and the cause fills the
  // template's.
  Error e = Error::wrap("上传 %s 失败: %w", Error("x"), {"a%w%s.py"});
  EXPECT_EQ(e.message(), "上传 a%w%s.py 失败: x");
}

TEST(ErrorTest, SystemErrorNamesOperationPathAndReason) {
  Error e = Error::system("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: No such file or directory");
}

}  // namespace
}  // namespace quorvane::support
