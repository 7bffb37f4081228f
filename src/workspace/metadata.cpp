#include "workspace/metadata.hpp"

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/json_writer.hpp"

namespace quorvane::workspace {

using support::fail;
using support::JsonValue;
using support::Result;

std::string workspaceMetaDir(const std::string& root) {
  return support::joinPath(root, ".quorvane");
}
std::string workspaceIDPath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "workspace_id.json");
}
std::string workspaceStatePath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "file_state.json");
}
std::string ignoreFilePath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "ignore.txt");
}

Result<WorkspaceInfo> loadWorkspaceInfo(const std::string& root) {
  auto data = support::readRegularFile(workspaceIDPath(root));
  if (!data) return std::unexpected(data.error());
  auto doc = support::parseJson(*data);
  if (!doc) return std::unexpected(doc.error());
  WorkspaceInfo info;
  support::RecordDecoder dec;
  dec.field("workspace_id", info.WorkspaceID);
  if (auto r = dec.decode(*doc); !r) return std::unexpected(r.error());
  if (info.WorkspaceID.empty()) return fail("workspace_id 缺失");
  return info;
}

Result<void> saveWorkspaceInfo(const std::string& root, const std::string& id) {
  if (auto r = support::mkdirAll(workspaceMetaDir(root), support::kDirMode); !r) return r;
  JsonValue doc = JsonValue::makeObject({{"workspace_id", JsonValue::makeString(id)}});
  return support::writeFileAtomic(workspaceIDPath(root),
                                  *support::writeJson(doc, support::JsonStyle::Indented),
                                  support::kPrivateFileMode);
}

Result<FileState> loadFileState(const std::string& root) {
  auto data = support::readRegularFile(workspaceStatePath(root));
  if (!data) return std::unexpected(data.error());
  auto doc = support::parseJson(*data);
  if (!doc) return std::unexpected(doc.error());
  FileState st;
  bool filesPresent = false;
  support::RecordDecoder dec;
  dec.field("version", st.Version)
      .field("last_sync_time", st.LastSyncTime)
      .field("files", st.Files, filesPresent);
  if (auto r = dec.decode(*doc); !r) return std::unexpected(r.error());
  return st;
}

std::string encodeFileState(const FileState& st) {
  JsonValue files = JsonValue::makeObject();
  files.object.reserve(st.Files.size());
  for (const auto& [path, hash] : st.Files) {
    files.object.emplace_back(path, JsonValue::makeString(hash));
  }
  JsonValue doc = JsonValue::makeObject({
      {"version", JsonValue::makeString(st.Version)},
      {"last_sync_time", JsonValue::makeInt(st.LastSyncTime)},
      {"files", std::move(files)},
  });
  return *support::writeJson(doc, support::JsonStyle::Indented);
}

Result<void> saveFileState(const std::string& root, FileState& st, support::Clock& clock) {
  if (auto r = support::mkdirAll(workspaceMetaDir(root), support::kDirMode); !r) return r;
  if (st.Version.empty()) st.Version = "1.0";
  st.LastSyncTime = clock.nowUnix();
  return support::writeFileAtomic(workspaceStatePath(root), encodeFileState(st),
                                  support::kPrivateFileMode);
}

}  // namespace quorvane::workspace
