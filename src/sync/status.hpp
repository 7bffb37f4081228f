#pragma once

#include <string>

#include "support/context.hpp"
#include "support/error.hpp"

namespace quorvane::sync {

// The status command: prints what the next push would do, without doing any of it. Lists the
// model files whose "pythonPackageFiles" the push would rewrite, the paths it would upload
// (new or changed) and those it would delete, then a count line, or "没有检测到本地修改。" when
// nothing would be sent. Needs neither the network nor the configuration and writes no file
// of the user's. Fails with the error of the model walk or of the snapshot.
support::Result<void> cmdStatus(support::Context& ctx, const std::string& root);

}  // namespace quorvane::sync
