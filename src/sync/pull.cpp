#include "sync/pull.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "api/storage.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "sync/downloads.hpp"
#include "sync/group_commit.hpp"
#include "sync/layout.hpp"
#include "sync/transfers.hpp"
#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {

using support::Error;
using support::FileKind;
using support::Result;
using support::shownName;

namespace {

// What the pull learned while it ran, for the state it stores at the end.
struct PullRecord {
  std::map<std::string, std::string, std::less<>> remoteHashes;  // local key → platform hash
  std::set<std::string, std::less<>> backups;                    // local keys of backups made
  // Each backup made: the local key moved aside, and its backup's.
  std::vector<std::pair<std::string, std::string>> movedAside;
  // The remote names of the listings read, and how many categories were listed.
  std::set<std::string, std::less<>> listedNames;
  std::size_t categoriesListed = 0;
  // The files placed, with their status right after and the hash of what was written.
  workspace::KnownFiles written;
  // The first entry, in listing order, that could not be placed locally (a name the file
  // system cannot hold, a file where a directory is needed): the other entries are still
  // pulled, and the pull fails with this error at the end.
  std::optional<Error> firstFailure;
  // Whether an entry failed other than by being refused before its download (so that the pull
  // is a failure, not only "done, some entries skipped").
  bool placeFailed = false;
  // The folders of placements looked at for leftover temporary files, with whether the
  // snapshot's walk skipped them.
  std::map<std::string, bool, std::less<>> foldersSeen;
  // The platform's tags of the files downloaded, by remote name: those stored by the last
  // pull or init, updated by each download of this one.
  workspace::DownloadTags tags;
};

// Moves the local entry `name` of `dir` (at `localPath`) aside to the first free backup name
// and returns that name's path. The move never replaces anything: when another process takes
// the name in between, the next candidate is tried.
Result<std::string> moveToBackup(const support::OpenDir& dir, const std::string& name,
                                 const std::string& localPath) {
  for (int attempt = 0; attempt < kMaxBackupCandidates; ++attempt) {
    TRY_ASSIGN(std::string backup, nextBackupPath(localPath));
    const int err = dir.renameNoReplaceErrno(name, support::baseName(backup));
    if (err == 0) return backup;
    auto taken = support::statKind(backup, support::FollowLinks::No);
    if (taken && *taken != FileKind::Missing) continue;
    return support::fail(Error::wrap("重命名本地备份失败 (%s -> %s): %w",
                                     Error::system("rename", localPath, err), {localPath, backup}));
  }
  return support::fail("无法为 " + localPath + " 找到可用的备份文件名 (已尝试 " +
                       std::to_string(kMaxBackupCandidates) + " 个)");
}

// Compares the arrived download with the local file, backs the local file up on a conflict and
// puts the download in place, or drops it when nothing is to be written. Fails when the file
// cannot be placed locally. The download is durable by now when it is to be written.
Result<void> pullEntry(support::Context& ctx, const std::string& root, Download& item,
                       const workspace::Snapshot& before, PullRecord& record) {
  const LocalPlacement& place = item.place;
  const std::string& localPath = item.localPath;
  const std::string remoteHash = item.file->hash();
  record.remoteHashes[place.localRel] = remoteHash;

  bool conflict = false;
  bool directory = false;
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
  } else if (*kind == FileKind::Directory) {
    directory = true;
  }

  // Everything written from here on goes through the directory opened without following a
  // link, so that a link put on the way since the listing was checked leads nowhere.
  TRY_ASSIGN(const auto dir, placeDirectory(root, place.localRel));
  const std::string name = support::baseName(place.localRel);
  if (!conflict) {
    // A directory in the file's place is never replaced.
    if (directory) return support::fail(Error::system("open", localPath, EISDIR));
    TRY_ASSIGN(const bool placed, item.file->placeIfFree(dir, name));
    if (placed) {
      rememberPlaced(record.written, item);
      if (!ctx.quiet) ctx.console.out("  新建: " + shownName(place.localRel) + "\n");
      support::emit(ctx, "download", {support::field("path", place.localRel)});
      return {};
    }
    // Something took the place since it was looked at (the user saved a file there): from
    // here on it is a conflict like any other.
  }
  // The placement never replaces: a file saved at the place between the backup and the
  // placement is backed up in its turn. The first backup of a conflict is always tried, so
  // that its failure is reported.
  std::string lines;
  bool backUp = conflict;
  for (int attempt = 0; attempt < kMaxBackupCandidates; ++attempt) {
    if (!backUp) {
      TRY_ASSIGN(const auto kind, support::statKind(localPath, support::FollowLinks::No));
      if (kind == FileKind::Directory) {
        return support::fail(Error::system("open", localPath, EISDIR));
      }
      backUp = kind != FileKind::Missing;
    }
    if (backUp) {
      TRY_ASSIGN(const std::string backup, moveToBackup(dir, name, localPath));
      const std::string relDir = support::dirName(place.localRel);
      std::string backupRel =
          relDir == "." ? support::baseName(backup) : relDir + "/" + support::baseName(backup);
      record.movedAside.emplace_back(place.localRel, backupRel);
      record.backups.insert(std::move(backupRel));
      lines += "  冲突: " + shownName(place.localRel) + "，本地版本已备份为 " +
               shownName(support::baseName(backup)) + "\n";
      support::emit(ctx, "backup",
                    {support::field("path", place.localRel),
                     support::field("backup", record.movedAside.back().second)});
    }
    TRY_ASSIGN(const bool placed, item.file->placeIfFree(dir, name));
    if (placed) {
      rememberPlaced(record.written, item);
      if (!lines.empty()) {
        ctx.console.out(lines);
      } else if (!ctx.quiet) {
        ctx.console.out("  新建: " + shownName(place.localRel) + "\n");
      }
      support::emit(ctx, "download", {support::field("path", place.localRel)});
      return {};
    }
    backUp = false;
  }
  return support::fail(Error::system("rename", localPath, EEXIST));
}

// Removes the temporary files a killed command left in the folders of `items` that the
// snapshot's walk did not read (those the ignore rules skip, which pull still places into);
// `seen` holds the folders already looked at, with whether the walk skipped them.
void removeLeftoversOffTheWalk(const std::string& root, const workspace::IgnoreMatcher& matcher,
                               const std::vector<Download>& items,
                               std::map<std::string, bool, std::less<>>& seen) {
  for (const Download& item : items) {
    const std::string& rel = item.place.localRel;
    bool skipped = false;
    for (std::size_t end = rel.find('/'); end != std::string::npos; end = rel.find('/', end + 1)) {
      const std::string dir = rel.substr(0, end);
      auto [it, fresh] = seen.try_emplace(dir, false);
      if (fresh) {
        it->second = skipped || matcher.ShouldIgnore(dir, true);
        if (it->second) support::removeStaleTempFiles(support::joinPath(root, dir));
      }
      skipped = it->second;
    }
  }
}

// Downloads the listed files of one category, up to `transfers` at once, and handles each in
// listing order as soon as it and every one before it have arrived and been made durable: the
// arrived downloads are flushed in groups on a thread of their own while the next ones arrive.
Result<void> pullCategory(support::Context& ctx, api::ApiClient& client, const std::string& root,
                          const Category& category, const std::vector<api::StoredObject>& listed,
                          int transfers, support::FlushMode flushMode,
                          const workspace::Snapshot& before,
                          const workspace::IgnoreMatcher& matcher, LocalNames& names,
                          PullRecord& record) {
  PlacedDownloads placed = placedDownloads(root, category, listed, names);
  std::vector<Download>& items = placed.downloads;
  removeLeftoversOffTheWalk(root, matcher, items, record.foldersSeen);
  // The category's first placement failure, with its position in the listing.
  std::optional<std::pair<std::size_t, Error>> placeFailure;
  GroupCommit commit(flushMode);  // after `items`: gone before them
  OrderedSteps steps;
  steps.begin = [&](std::size_t i, bool) -> Result<api::ApiRequest> {
    Download& item = items[i];
    TRY_ASSIGN(item.file, DownloadFile::create(root, item.place.localRel, item.localPath));
    const workspace::DownloadTag* tag = tagToAsk(record.tags, item, before);
    if (tag == nullptr) return api::downloadRequest(client, item.fileName, item.file.get());
    item.taggedHash = tag->SHA256;
    return api::downloadRequest(client, item.fileName, item.file.get(), tag->ETag);
  };
  steps.finish = [&](std::size_t i, Result<net::HttpResponse> resp) -> Result<void> {
    (void)commit.placeFlushed();  // pull's placements record their failures themselves
    Download& item = items[i];
    if (!resp) {
      return support::fail(Error::wrap("下载 %s 失败: %w", resp.error(), {item.place.rel}));
    }
    if (resp->status == 304) {
      // Unchanged since the download whose bytes the local file still holds: as a download
      // equal to the local file, nothing is written and the file counts as pulled.
      item.file.reset();
      commit.add(std::nullopt, [&, &item = item](Result<void> flushed) -> Result<void> {
        if (flushed) record.remoteHashes[item.place.localRel] = item.taggedHash;
        return {};
      });
      return {};
    }
    rememberTag(record.tags, item, *resp);
    // A download equal to the stored version is dropped, so it needs no flush.
    std::optional<GroupCommit::Flush> flush;
    if (auto stored = before.find(item.place.localRel); !(stored && *stored == item.file->hash())) {
      flush = GroupCommit::Flush{item.file->directory(),
                                 [file = item.file.get()] { return file->flush(); }};
    }
    commit.add(std::move(flush), [&, &item = item](Result<void> flushed) -> Result<void> {
      auto r = flushed ? pullEntry(ctx, root, item, before, record) : flushed;
      item.file.reset();
      if (!r && !placeFailure) placeFailure.emplace(item.position, std::move(r.error()));
      return {};
    });
    return {};
  };
  steps.late = [&](std::size_t i, bool) { items[i].file.reset(); };
  auto ran = runInOrder(ctx, client, items.size(), transfers, steps);
  (void)commit.placeAll();
  if (placeFailure) record.placeFailed = true;
  if (!record.firstFailure) {
    const Refusal* refused = placed.refused.empty() ? nullptr : &placed.refused.front();
    if (refused && (!placeFailure || refused->position < placeFailure->first)) {
      record.firstFailure = refused->error(root);
    } else if (placeFailure) {
      record.firstFailure = std::move(placeFailure->second);
    }
  }
  return ran;
}

// The state to store after a pull: what now matches the platform and the backups made are
// synchronised; every other path keeps its previously stored entry, or gets none, so that the
// next push still sends it. A local change of a file the platform no longer has gets none
// either: the pull has seen it gone, so the next push sends it as a new file rather than as a
// change of a copy the platform deleted.
workspace::Snapshot pulledState(const workspace::Snapshot& after, const workspace::Snapshot& stored,
                                const PullRecord& record) {
  const bool listedAll = record.categoriesListed == kCategories.size();
  workspace::SnapshotBuilder out;
  for (const auto& [path, hash] : after) {
    auto remote = record.remoteHashes.find(path);
    if ((remote != record.remoteHashes.end() && hash == remote->second) ||
        record.backups.contains(path)) {
      out.add(path, hash);
    } else if (auto prev = stored.find(path)) {
      if (listedAll && !(*prev == hash) && !record.listedNames.contains(remotePath(path))) {
        continue;
      }
      out.add(path, *prev);
    }
  }
  return std::move(out).take();
}

// The backups this pull made of files that held work never pushed (content other than what the
// last sync recorded, or never synced at all), in the order made. They are added to the
// workspace's record of such backups (for status) as a note; failing to store it fails nothing.
std::vector<std::string> noteUnsentBackups(const std::string& root,
                                           const workspace::Snapshot& after,
                                           const workspace::Snapshot& stored,
                                           const PullRecord& record) {
  std::vector<std::string> unsent;
  if (record.movedAside.empty()) return unsent;
  auto known = workspace::loadUnsentBackups(root);
  // Backups removed since are forgotten.
  std::erase_if(known, [&](const auto& entry) {
    auto kind = support::statKind(support::joinPath(root, entry.first), support::FollowLinks::No);
    return kind && *kind == FileKind::Missing;
  });
  for (const auto& [original, backup] : record.movedAside) {
    const auto kept = after.find(backup);
    if (!kept) continue;  // ignored, or gone already: nothing push would have sent
    const auto synced = stored.find(original);
    if (synced && *synced == *kept) continue;
    unsent.push_back(backup);
    known[backup] = original;
  }
  if (!unsent.empty()) (void)workspace::saveUnsentBackups(root, known);
  return unsent;
}

// What pull would do with one arrived file, worked out as pullEntry decides it; for Blocked,
// `reason` says why the file cannot be placed.
enum class Planned { Nothing, Create, Backup, Blocked };
struct Plan {
  Planned planned;
  std::string reason;
};

// Why the folders of `localRel` cannot be made below `root`, in the words the placement would
// fail with; empty when they are there or can be made.
std::string folderProblem(const std::string& root, const std::string& localRel) {
  for (std::size_t end = localRel.find('/'); end != std::string::npos;
       end = localRel.find('/', end + 1)) {
    const std::string path = support::joinPath(root, localRel.substr(0, end));
    auto kind = support::statKind(path, support::FollowLinks::No);
    if (!kind) return kind.error().message();
    if (*kind == FileKind::Missing) return {};
    if (*kind == FileKind::Symlink) return Error::system("mkdir", path, ELOOP).message();
    if (*kind != FileKind::Directory) return Error::system("mkdir", path, ENOTDIR).message();
  }
  return {};
}

Plan planEntry(const std::string& root, const Download& item, const std::string& remoteHash,
               const workspace::Snapshot& before) {
  if (auto stored = before.find(item.place.localRel)) {
    return {*stored == remoteHash ? Planned::Nothing : Planned::Backup, {}};
  }
  // A failed look-up is no free place: a file on the way (say, a local file "a.py" under a
  // listed "a.py/x.py") or an overlong name stops the placement too.
  if (std::string problem = folderProblem(root, item.place.localRel); !problem.empty()) {
    return {Planned::Blocked, std::move(problem)};
  }
  auto kind = support::statKind(item.localPath, support::FollowLinks::No);
  if (!kind) return {Planned::Blocked, kind.error().message()};
  if (*kind == FileKind::Missing) return {Planned::Create, {}};
  if (*kind == FileKind::Directory) return {Planned::Blocked, "此处是目录"};
  if (*kind == FileKind::Regular) {
    auto local = workspace::hashFile(item.localPath);
    if (local && *local == remoteHash) return {Planned::Nothing, {}};
  }
  return {Planned::Backup, {}};
}

}  // namespace

Result<void> cmdPullDryRun(support::Context& ctx, const std::string& root,
                           const config::Config& cfg, const workspace::WorkspaceInfo& info,
                           NameRules rules) {
  auto& con = ctx.console;
  TRY_ASSIGN(const int transfers, transferCount(ctx));
  const auto matcher = workspace::loadIgnoreMatcher(root);
  // A dry run writes nothing, not even the stat cache: it holds no lock.
  TRY_ASSIGN(auto before,
             workspace::snapshotWorkspace(root, matcher, ctx.clock, workspace::StaleTempFiles::Keep,
                                          workspace::StatCacheWrite::Skip));
  TRY_ASSIGN(auto client, makeClient(ctx, cfg, info.WorkspaceID, transfers));

  std::size_t created = 0, backedUp = 0;
  const workspace::DownloadTags tags = workspace::loadDownloadTags(root);
  LocalNames names(root, rules);
  CategoryListings listings(client, transfers);
  for (const auto& category : kCategories) {
    con.out(category.pullLine);
    TRY_ASSIGN(auto listed, listings.take(category));
    PlacedDownloads placed = placedDownloads(root, category, listed, names);
    const std::vector<Download>& items = placed.downloads;
    // The refused entries are shown at their place in the listing.
    std::size_t shownRefusals = 0;
    auto showRefusals = [&](std::size_t upTo) {
      for (; shownRefusals < placed.refused.size() && placed.refused[shownRefusals].position < upTo;
           ++shownRefusals) {
        const Refusal& r = placed.refused[shownRefusals];
        con.out("  无法写入: " + shownName(r.localRel) + " (" + r.reason + ")\n");
      }
    };
    std::vector<HashSink> sinks(items.size());
    OrderedSteps steps;
    steps.begin = [&](std::size_t i, bool) -> Result<api::ApiRequest> {
      const workspace::DownloadTag* tag = tagToAsk(tags, items[i], before);
      return api::downloadRequest(client, items[i].fileName, &sinks[i],
                                  tag != nullptr ? tag->ETag : "");
    };
    steps.finish = [&](std::size_t i, Result<net::HttpResponse> resp) -> Result<void> {
      const Download& item = items[i];
      if (!resp) {
        return support::fail(Error::wrap("下载 %s 失败: %w", resp.error(), {item.place.rel}));
      }
      showRefusals(item.position);
      // Unchanged since the download the local file still holds: nothing to do.
      if (resp->status == 304) return {};
      const std::string& rel = item.place.localRel;
      Plan plan = planEntry(root, item, sinks[i].hash(), before);
      switch (plan.planned) {
        case Planned::Nothing:
          break;
        case Planned::Create:
          ++created;
          if (!ctx.quiet) con.out("  新建: " + shownName(rel) + "\n");
          break;
        case Planned::Backup: {
          ++backedUp;
          TRY_ASSIGN(const std::string backup, nextBackupPath(item.localPath));
          con.out("  冲突: " + shownName(rel) + "，本地版本将备份为 " +
                  shownName(support::baseName(backup)) + "\n");
          break;
        }
        case Planned::Blocked:
          con.out("  无法写入: " + shownName(rel) + " (" + shownName(plan.reason) + ")\n");
          break;
      }
      return {};
    };
    steps.late = [](std::size_t, bool) {};
    TRY(runInOrder(ctx, client, items.size(), transfers, steps));
    showRefusals(listed.size());
  }
  con.out("pull 演练: 将新建 " + std::to_string(created) + " 个文件，替换 " +
          std::to_string(backedUp) + " 个文件 (本地版本先备份)；没有写入任何文件。\n");
  return {};
}

namespace {

// The longest file name the file systems the tool writes to accept, in bytes (Windows counts
// UTF-16 units, never more than the UTF-8 bytes).
constexpr std::size_t kMaxNameBytes = 255;
// An extension longer than this is no extension worth keeping in a shortened backup name.
constexpr std::size_t kMaxKeptExtension = 16;

}  // namespace

std::string backupName(std::string_view name, std::string_view suffix) {
  if (name.size() + suffix.size() <= kMaxNameBytes) {
    return std::string(name) + std::string(suffix);
  }
  // Too long with the suffix: the stem gives way, the extension and the suffix stay.
  std::string_view ext;
  if (auto dot = name.rfind('.');
      dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension) {
    ext = name.substr(dot);
  }
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  return std::string(support::utf8Prefix(stem, kMaxNameBytes - suffix.size() - ext.size())) +
         std::string(ext) + std::string(suffix);
}

Result<std::string> nextBackupPath(const std::string& path) {
  const std::string name = support::baseName(path);
  // The path up to the name, as given.
  const std::string dir = path.ends_with(name) ? path.substr(0, path.size() - name.size())
                                               : support::dirName(path) + "/";
  for (int n = 0; n < kMaxBackupCandidates; ++n) {
    std::string suffix = ".local.bak";
    if (n > 0) suffix += "." + std::to_string(n);
    std::string candidate = dir + backupName(name, suffix);
    auto kind = support::statKind(candidate, support::FollowLinks::No);
    if (!kind) return support::fail(Error::wrap("检查备份文件名失败: %w", kind.error()));
    if (*kind == FileKind::Missing) return candidate;
  }
  return support::fail("无法为 " + path + " 找到可用的备份文件名 (已尝试 " +
                       std::to_string(kMaxBackupCandidates) + " 个)");
}

Result<void> cmdPull(support::Context& ctx, const std::string& root, const config::Config& cfg,
                     const workspace::WorkspaceInfo& info, NameRules rules) {
  TRY_ASSIGN(const int transfers, transferCount(ctx));
  TRY_ASSIGN(const support::FlushMode flushMode, flushModeOf(ctx, root));
  const auto matcher = workspace::loadIgnoreMatcher(root);
  TRY_ASSIGN(auto before, workspace::snapshotWorkspace(root, matcher, ctx.clock,
                                                       workspace::StaleTempFiles::Remove));
  TRY_ASSIGN(auto client, makeClient(ctx, cfg, info.WorkspaceID, transfers));

  // An interrupt ends the pull at the next safe point; what was pulled until then is stored
  // by the usual rule, as after an entry that could not be placed. A failure to list or
  // download ends it with the state unchanged.
  PullRecord record;
  record.tags = workspace::loadDownloadTags(root);
  LocalNames names(root, rules);
  std::optional<Error> interrupted;
  CategoryListings listings(client, transfers);
  for (const auto& category : kCategories) {
    if (support::interruptSignal(ctx) != 0) {
      interrupted = interruptedError(ctx);
      break;
    }
    ctx.console.out(category.pullLine);
    auto listed = listings.take(category);
    if (!listed && support::interruptSignal(ctx) != 0) {
      interrupted = interruptedError(ctx);
      break;
    }
    TRY(listed);
    for (const auto& o : *listed) record.listedNames.insert(o.FileName);
    ++record.categoriesListed;
    auto r = pullCategory(ctx, client, root, category, *listed, transfers, flushMode, before,
                          matcher, names, record);
    if (!r && support::interruptSignal(ctx) != 0) {
      interrupted = r.error();
      break;
    }
    TRY(r);
  }

  TRY_ASSIGN(auto after,
             workspace::snapshotWorkspace(root, matcher, ctx.clock, workspace::StaleTempFiles::Keep,
                                          workspace::StatCacheWrite::Update, &record.written));
  workspace::Snapshot stored;
  if (auto loaded = workspace::loadFileState(root)) stored = std::move(loaded->Files);
  workspace::FileState state;
  state.Files = pulledState(after, stored, record);
  TRY(workspace::saveFileState(root, state, ctx.clock));
  // The tags only spare later downloads: a pull that could not store them has done its work.
  if (record.categoriesListed == kCategories.size()) {
    std::erase_if(record.tags,
                  [&](const auto& t) { return !record.listedNames.contains(t.first); });
  }
  (void)workspace::saveDownloadTags(root, record.tags);
  const auto unsent = noteUnsentBackups(root, after, stored, record);
  // Said also when the pull fails afterwards: the backups are there all the same.
  if (!unsent.empty()) {
    std::string backups;
    for (const auto& b : unsent) backups += (backups.empty() ? "" : ", ") + shownName(b);
    ctx.console.err(
        "注意: 以下备份保存着尚未 push 的本地修改，pull 已用平台上的版本替换了原文件: " + backups +
        "\n");
  }
  if (interrupted) return support::fail(*interrupted);
  if (record.firstFailure) {
    // Only refused entries: the pull did all it could, and says so by its own exit status.
    if (record.placeFailed) return support::fail(*record.firstFailure);
    return support::fail(Error(*record.firstFailure).withExitStatus(support::kExitSkipped));
  }
  ctx.console.out("pull 完成。\n");
  return {};
}

}  // namespace quorvane::sync
