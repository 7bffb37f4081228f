#pragma once

#include <cstdint>
#include <string>

#include "support/clock.hpp"
#include "support/error.hpp"
#include "workspace/snapshot_map.hpp"

namespace quorvane::workspace {

// The identity of a workspace root (.quorvane/workspace_id.json).
struct WorkspaceInfo {
  std::string WorkspaceID;
};

// The synchronisation state (.quorvane/file_state.json).
struct FileState {
  std::string Version;
  std::int64_t LastSyncTime = 0;
  Snapshot Files;
};

std::string workspaceMetaDir(const std::string& root);
std::string workspaceIDPath(const std::string& root);
std::string workspaceStatePath(const std::string& root);
std::string ignoreFilePath(const std::string& root);

// Reads the identity; fails with the read or parse error, or "workspace_id 缺失" when the ID
// is empty.
support::Result<WorkspaceInfo> loadWorkspaceInfo(const std::string& root);

// Writes `id` as the identity (metadata directory 0755, file 0600 on creation).
support::Result<void> saveWorkspaceInfo(const std::string& root, const std::string& id);

// Reads the stored state; "files" absent or null reads as an empty snapshot. The document is
// decoded as it is parsed, into the compact snapshot, without a tree of it in memory.
support::Result<FileState> loadFileState(const std::string& root);

// Stores `st`: an empty Version becomes "1.0", LastSyncTime becomes now.
support::Result<void> saveFileState(const std::string& root, FileState& st, support::Clock& clock);

// The JSON text saveFileState writes for `st`.
std::string encodeFileState(const FileState& st);

}  // namespace quorvane::workspace
