#include "sync/pull.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "api/storage.hpp"
#include "support/fs.hpp"
#include "sync/layout.hpp"
#include "sync/remote.hpp"
#include "workspace/ignore.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {

using support::Error;
using support::FileKind;
using support::Result;

namespace {

std::string_view categoryLine(Listing listing) {
  switch (listing) {
    case Listing::Pycodes:
      return "从远端获取 /models/pycodes 前缀下的文件列表...\n";
    case Listing::Procs:
      return "从远端获取 /models/procs 前缀下的文件列表...\n";
    case Listing::Pipelines:
      return "从远端获取 /models/pipelines 前缀下的文件列表...\n";
  }
  return {};
}

// What the pull learned while it ran, for the state it stores at the end.
struct PullRecord {
  std::map<std::string, std::string, std::less<>> remoteHashes;  // local key → platform hash
  std::set<std::string, std::less<>> backups;                    // local keys of backups made
};

Result<void> pullEntry(support::Context& ctx, api::ApiClient& client, const std::string& root,
                       const Category& category, const std::string& fileName,
                       const workspace::Snapshot& before, PullRecord& record) {
  auto place = localRelPath(category, fileName);
  if (!place.taken) return {};
  const std::string localPath = support::joinPath(root, place.localRel);

  auto bytes = api::downloadByFileName(client, fileName);
  if (!bytes) return std::unexpected(Error::wrap("下载 %s 失败: %w", bytes.error(), {place.rel}));
  const std::string remoteHash = workspace::hashBytes(*bytes);
  record.remoteHashes[place.localRel] = remoteHash;

  bool conflict = false;
  if (auto stored = before.find(place.localRel)) {
    if (*stored == remoteHash) return {};
    conflict = true;
  } else if (auto kind = support::statKind(localPath, support::FollowLinks::No); !kind) {
    // Nothing can be there (say, a parent is a file): creating the directory or writing the
    // file below reports the failure.
  } else if (*kind == FileKind::Regular) {
    // Not in the snapshot (an ignore rule hides it): keep it unless it already holds exactly
    // the platform's content.
    auto local = workspace::hashFile(localPath);
    if (local && *local == remoteHash) return {};
    conflict = true;
  } else if (*kind == FileKind::Symlink || *kind == FileKind::Other) {
    // Never write through a link or into a special file: move the entry itself aside.
    conflict = true;
  }

  if (conflict) {
    auto backup = nextBackupPath(localPath);
    if (!backup) return std::unexpected(backup.error());
    if (::rename(localPath.c_str(), backup->c_str()) != 0) {
      return std::unexpected(Error::wrap("重命名本地备份失败 (%s -> %s): %w",
                                         Error::system("rename", localPath, errno),
                                         {localPath, *backup}));
    }
    record.backups.insert(place.localRel + backup->substr(localPath.size()));
    if (auto r = support::writeFileAtomic(localPath, *bytes, support::kPublicFileMode); !r)
      return r;
    ctx.console.out("  冲突: " + place.localRel + "，本地版本已备份为 " +
                    support::baseName(*backup) + "\n");
    return {};
  }

  if (auto r = support::mkdirAll(support::dirName(localPath), support::kDirMode); !r) return r;
  if (auto r = support::writeFileAtomic(localPath, *bytes, support::kPublicFileMode); !r) return r;
  ctx.console.out("  新建: " + place.localRel + "\n");
  return {};
}

// The state to store after a pull: what now matches the platform and the backups made are
// synchronised; every other path keeps its previously stored entry, or gets none, so that the
// next push still sends it.
workspace::Snapshot pulledState(const workspace::Snapshot& after, const workspace::Snapshot& stored,
                                const PullRecord& record) {
  workspace::SnapshotBuilder out;
  for (const auto& [path, hash] : after) {
    auto remote = record.remoteHashes.find(path);
    if ((remote != record.remoteHashes.end() && hash == remote->second) ||
        record.backups.contains(path)) {
      out.add(path, hash);
    } else if (auto prev = stored.find(path)) {
      out.add(path, *prev);
    }
  }
  return std::move(out).take();
}

}  // namespace

Result<std::string> nextBackupPath(const std::string& path) {
  for (int n = 0; n < kMaxBackupCandidates; ++n) {
    std::string candidate = path + ".local.bak";
    if (n > 0) candidate += "." + std::to_string(n);
    auto kind = support::statKind(candidate, support::FollowLinks::No);
    if (!kind) return std::unexpected(Error::wrap("检查备份文件名失败: %w", kind.error()));
    if (*kind == FileKind::Missing) return candidate;
  }
  return support::fail("无法为 " + path + " 找到可用的备份文件名 (已尝试 " +
                       std::to_string(kMaxBackupCandidates) + " 个)");
}

Result<void> cmdPull(support::Context& ctx, const std::string& root, const config::Config& cfg,
                     const workspace::WorkspaceInfo& info) {
  const auto matcher = workspace::loadIgnoreMatcher(root);
  auto before = workspace::snapshotWorkspace(root, matcher, ctx.clock);
  if (!before) return std::unexpected(before.error());
  auto client = makeClient(ctx, cfg, info.WorkspaceID);
  if (!client) return std::unexpected(client.error());

  PullRecord record;
  for (const auto& category : kCategories) {
    ctx.console.out(categoryLine(category.listing));
    auto items = listCategory(*client, category);
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      if (auto r = pullEntry(ctx, *client, root, category, item.FileName, *before, record); !r) {
        return r;
      }
    }
  }

  auto after = workspace::snapshotWorkspace(root, matcher, ctx.clock);
  if (!after) return std::unexpected(after.error());
  workspace::Snapshot stored;
  if (auto loaded = workspace::loadFileState(root)) stored = std::move(loaded->Files);
  workspace::FileState state;
  state.Files = pulledState(*after, stored, record);
  if (auto r = workspace::saveFileState(root, state, ctx.clock); !r) return r;
  ctx.console.out("pull 完成。\n");
  return {};
}

}  // namespace quorvane::sync
