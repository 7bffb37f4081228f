#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

// The nearest folder at or above the absolute, clean path `start` that holds a
// .quorvane/workspace_id.json (followed, as every command reads it), as git looks for its
// repository: the walk never enters another file system than the one of the first existing
// folder, and never goes above `ceiling` (the home directory; empty: none), which is itself
// looked at only when the walk starts there. Folders on the way that do not exist are passed
// by. Nothing when there is none.
std::optional<std::string> findWorkspaceRoot(const std::string& start, const std::string& ceiling);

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

// The backups a pull made of local files that held work never pushed
// (.quorvane/unsent_backups.json, "backups": backup path → the path it was moved from, both
// below the root), so that status can name them until they are removed or restored.
std::string unsentBackupsPath(const std::string& root);
// The recorded backups; none when the file is missing or cannot be read.
std::map<std::string, std::string> loadUnsentBackups(const std::string& root);
// Stores `backups` (file 0600); an empty map removes the file.
support::Result<void> saveUnsentBackups(const std::string& root,
                                        const std::map<std::string, std::string>& backups);

// What the platform sent with a file that pull or init downloaded: the SHA-256 of the content
// (lowercase hex) and its entity tag (the "ETag" header as sent). A later pull asks for the
// file only if it differs from that tag, while the local file still holds that content.
struct DownloadTag {
  std::string FileName;  // the remote name
  std::string SHA256;
  std::string ETag;
};
using DownloadTags = std::map<std::string, DownloadTag, std::less<>>;  // by remote name

// Kept beside the stored state (.quorvane/download_tags.json, "files": [DownloadTag]); a tool
// that does not know the file ignores it, and a missing one means nothing is known.
std::string downloadTagsPath(const std::string& root);
// The recorded tags, by remote name; none when the file is missing or cannot be read (every
// file is then downloaded whole).
DownloadTags loadDownloadTags(const std::string& root);
// Stores `tags` (file 0600); none removes the file.
support::Result<void> saveDownloadTags(const std::string& root, const DownloadTags& tags);

}  // namespace quorvane::workspace
