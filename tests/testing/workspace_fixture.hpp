#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "config/config.hpp"
#include "testing/fake_platform.hpp"
#include "testing/temp_dir.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::testing {

// A workspace root bound to a workspace of a FakePlatform: the root holds
// .quorvane/workspace_id.json, and `cfg` points at the fake with its key.
struct PlatformWorkspace {
  explicit PlatformWorkspace(std::string workspaceID = "ws-1");

  FakePlatform platform;
  TempDir root;
  config::Config cfg;
  workspace::WorkspaceInfo info;

  // The remote store of the workspace: remote name → content.
  std::map<std::string, std::string> remoteFiles() const {
    return platform.files(info.WorkspaceID);
  }
  // Writes `cfg` as the user configuration below `home` (for runs of the binary).
  void writeUserConfig(const std::string& home) const;
};

// The modification time of `path` in nanoseconds, and setting it to a time long past, so a
// test can tell whether a file was written.
std::int64_t mtimeNs(const std::string& path);
void makeOld(const std::string& path);

}  // namespace quorvane::testing
