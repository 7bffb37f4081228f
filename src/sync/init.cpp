#include "sync/init.hpp"

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "api/storage.hpp"
#include "api/tasks.hpp"
#include "config/config.hpp"
#include "config/setup.hpp"
#include "pyenv/pyenv.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "sync/downloads.hpp"
#include "sync/group_commit.hpp"
#include "sync/layout.hpp"
#include "sync/lookup.hpp"
#include "sync/transfers.hpp"
#include "workspace/ignore.hpp"
#include "workspace/lock.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {

using support::Error;
using support::FileKind;
using support::Result;
using support::shownName;

namespace {

// What follows the temporary-file prefix in the name of an init's build directory.
constexpr std::string_view kBuildDirTag = "init-";

constexpr std::string_view kDefaultIgnoreText =
    "# Patterns similar to .gitignore\n__pycache__/\n*.pyc\n";

// The directory name taken from the workspace: its trimmed name when that is one plain path
// element and not a name of the tool's temporary entries, else the workspace ID.
std::string defaultDirName(const std::string& name, const std::string& id) {
  std::string n = support::trimSpace(name);
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
      n.find('\\') != std::string::npos || support::isTempName(n)) {
    return id;
  }
  return n;
}

// The directories an init has made in its build directory, kept open: each file would
// otherwise open every directory on its way twice (once to make its directory before its
// download, once to place it). Nothing but this init writes in the build directory, so a
// directory once made stays what it is.
class MadeDirs {
 public:
  explicit MadeDirs(std::string root) : root_(std::move(root)) {}
  // The directory of the local key `localRel`, made where missing.
  Result<const support::OpenDir*> of(const std::string& localRel) {
    std::string dir = support::dirName(localRel);
    if (auto it = made_.find(dir); it != made_.end()) return &it->second;
    TRY_ASSIGN(auto opened, placeDirectory(root_, localRel));
    // Bounded: a listing of many directories keeps only the latest ones open.
    if (made_.size() >= kMaxOpen) made_.clear();
    return &made_.emplace(std::move(dir), std::move(opened)).first->second;
  }

 private:
  static constexpr std::size_t kMaxOpen = 64;
  std::string root_;
  std::map<std::string, support::OpenDir, std::less<>> made_;
};

// Downloads the listed files of one category into `root`, each placed in listing order as soon
// as it and every one before it have arrived. With a flush mode, each file is made durable
// (in groups, on a thread of its own) before it is placed; without one, the caller makes the
// whole directory durable at the end.
// An entry refused by `names` is not downloaded; the first one is kept in `refused`.
Result<void> downloadCategory(support::Context& ctx, api::ApiClient& client,
                              const std::string& root, const Category& category, int transfers,
                              std::optional<support::FlushMode> flushMode,
                              CategoryListings& listings, LocalNames& names,
                              std::optional<Refusal>& refused, workspace::KnownFiles& written,
                              workspace::DownloadTags& tags) {
  ctx.console.out(category.initLine);
  TRY_ASSIGN(auto listed, listings.take(category));
  PlacedDownloads placed = placedDownloads(root, category, listed, names);
  if (!refused && !placed.refused.empty()) refused = std::move(placed.refused.front());
  std::vector<Download>& items = placed.downloads;
  MadeDirs dirs(root);
  GroupCommit commit(flushMode);  // after `items` and `dirs`: gone before them
  OrderedSteps steps;
  steps.begin = [&](std::size_t i, bool head) -> Result<api::ApiRequest> {
    Download& item = items[i];
    // The directory is made before the download, as soon as every earlier file is in place;
    // a download started earlier waits in the nearest directory that exists until then.
    if (head && commit.idle()) TRY(dirs.of(item.place.localRel));
    TRY_ASSIGN(item.file, DownloadFile::create(root, item.place.localRel, item.localPath));
    return api::downloadRequest(client, item.fileName, item.file.get());
  };
  auto place = [&](Download& item) -> Result<void> {
    TRY_ASSIGN(const support::OpenDir* dir, dirs.of(item.place.localRel));
    const std::string line =
        "  下载: " + std::string(category.localDir) + "/" + shownName(item.place.rel) + "\n";
    // Models are named before they are placed, Python code once it is in place.
    const bool models = !category.modelSuffix.empty();
    if (models && !ctx.quiet) ctx.console.out(line);
    auto moved = item.file->place(*dir, support::baseName(item.place.localRel));
    if (moved) rememberPlaced(written, item);
    item.file.reset();
    TRY(moved);
    if (!models && !ctx.quiet) ctx.console.out(line);
    support::emit(ctx, "download",
                  {support::field("path", std::string(category.localDir) + "/" + item.place.rel)});
    return {};
  };
  steps.finish = [&](std::size_t i, Result<net::HttpResponse> resp) -> Result<void> {
    TRY(commit.placeFlushed());
    Download& item = items[i];
    TRY(resp);
    rememberTag(tags, item, *resp);
    commit.add(GroupCommit::Flush{item.file->directory(),
                                  [file = item.file.get()] { return file->flush(); }},
               [&, &item = item](Result<void> flushed) -> Result<void> {
                 TRY(flushed);
                 return place(item);
               });
    return commit.placeFlushed();
  };
  steps.late = [&](std::size_t i, bool) { items[i].file.reset(); };
  auto ran = runInOrder(ctx, client, items.size(), transfers, steps);
  TRY(commit.placeAll());
  return ran;
}

// A directory that is removed with everything in it unless released: the hidden directory an
// init builds the workspace in, so that a failed init leaves nothing behind.
class BuildDir {
 public:
  explicit BuildDir(std::string path) : path_(std::move(path)) {}
  // The directory is now at `path`.
  void movedTo(std::string path) { path_ = std::move(path); }
  ~BuildDir() {
    if (!path_.empty()) (void)support::removeAll(path_);
  }
  BuildDir(const BuildDir&) = delete;
  BuildDir& operator=(const BuildDir&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// The length of the random part of a build directory's name (support::randomHex(8)).
constexpr std::size_t kBuildDirRandomChars = 16;

// Whether `name` is exactly the name init gives its build directories: the prefix and a random
// part of lowercase hexadecimal digits.
bool isBuildDirName(std::string_view name) {
  const std::string prefix = std::string(support::kTempPrefix) + std::string(kBuildDirTag);
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kBuildDirRandomChars) {
    return false;
  }
  return support::isLowerHex(name.substr(prefix.size()));
}

// Removes the build directories in `parent` that inits killed before their end left behind.
// A living init holds the lock of its build directory from before the directory bears its
// name, so one whose existing lock can be taken has no owner any more. Only the exact name
// init makes counts; a directory without a lock file is left alone (no lock file is made to
// take it), and so is one on another file system (a mount point of that name), and removing
// never enters a file system mounted below.
void removeOrphanedBuildDirs(const std::string& parent) {
  auto entries = support::listDir(parent);
  if (!entries) return;
  auto parentVersion = support::fileVersionAt(parent, support::FollowLinks::Yes);
  if (!parentVersion) return;
  for (const auto& e : *entries) {
    if (e.kind != FileKind::Directory || !isBuildDirName(e.name)) continue;
    const std::string dir = support::joinPath(parent, e.name);
    auto version = support::fileVersionAt(dir, support::FollowLinks::No);
    if (!version || version->dev != parentVersion->dev) continue;
    auto meta = support::statKind(workspace::workspaceMetaDir(dir), support::FollowLinks::No);
    if (!meta || *meta != FileKind::Directory) continue;
    auto lock = workspace::lockWorkspace(dir, support::MissingLockFile::Leave);
    if (lock && lock->held()) (void)support::removeAll(dir);
  }
}

// Fills the new workspace in `dir`: default ignore file, the platform's files and the stored
// state. The first listed entry that `rules` refuse is kept in `refused`.
Result<void> buildWorkspace(support::Context& ctx, api::ApiClient& client, const std::string& dir,
                            int transfers, support::FlushMode flushMode, CategoryListings& listings,
                            NameRules rules, std::optional<Refusal>& refused) {
  const std::string ignorePath = workspace::ignoreFilePath(dir);
  if (auto k = support::statKind(ignorePath, support::FollowLinks::Yes);
      k && *k == FileKind::Missing) {
    // A default ignore file is a convenience: failing to write it does not stop init.
    (void)support::mkdirAll(workspace::workspaceMetaDir(dir), support::kDirMode);
    (void)support::writeFileAtomic(ignorePath, kDefaultIgnoreText, support::kPublicFileMode);
  }

  TRY_ASSIGN(auto info, workspace::loadWorkspaceInfo(dir));
  client.setWorkspaceID(info.WorkspaceID);
  LocalNames names(dir, rules);
  workspace::KnownFiles written;
  workspace::DownloadTags tags;
  for (const auto& category : kCategories) {
    if (support::interruptSignal(ctx) != 0) return support::fail(interruptedError(ctx));
    // Nobody sees the build directory before it is renamed into place: where one flush of its
    // file system makes everything durable, the files are not flushed one by one.
    TRY(downloadCategory(ctx, client, dir, category, transfers,
                         flushMode == support::FlushMode::FileSystem
                             ? std::nullopt
                             : std::optional<support::FlushMode>(flushMode),
                         listings, names, refused, written, tags));
  }

  TRY_ASSIGN(auto snapshot,
             workspace::snapshotWorkspace(dir, workspace::loadIgnoreMatcher(dir), ctx.clock,
                                          workspace::StaleTempFiles::Keep,
                                          workspace::StatCacheWrite::Update, &written));
  workspace::FileState state;
  state.Files = std::move(snapshot);
  TRY(workspace::saveFileState(dir, state, ctx.clock));
  // The tags only spare the next pull's downloads: an init that could not store them is done.
  (void)workspace::saveDownloadTags(dir, tags);
  if (flushMode == support::FlushMode::FileSystem) TRY(support::flushFileSystem(dir));
  return {};
}

void preparePythonEnvironment(support::Context& ctx, const std::string& root) {
  auto& con = ctx.console;
  con.out("创建 Python 虚拟环境 (.venv)...\n");
  if (auto r = pyenv::runUVVenv(ctx, root); !r) {
    con.out("  警告: 无法创建虚拟环境: " + r.error().message() + "\n");
    return;
  }
  // After an interruption the remaining steps are not started.
  if (support::interruptSignal(ctx) != 0) return;
  if (auto r = pyenv::installEditableIfPyproject(ctx, root); !r) {
    con.out("  警告: 无法以可编辑模式安装 pycodes 下的 Python 包: " + r.error().message() + "\n");
  }
  if (support::interruptSignal(ctx) != 0) return;
  if (auto r = pyenv::installOrUpdateQuorvaneStub(ctx, root, pyenv::Upgrade::No); !r) {
    con.out("  警告: 无法安装 quorvane-stub: " + r.error().message() + "\n");
  }
}

}  // namespace

Result<void> cmdInit(support::Context& ctx, const std::vector<std::string>& args, NameRules rules) {
  if (args.empty()) return support::fail("用法: quorvane init <workspace_id> [target_dir]");
  const std::string& workspaceID = args[0];
  TRY_ASSIGN(const int transfers, transferCount(ctx));
  const std::string targetArg = args.size() > 1 ? support::trimSpace(args[1]) : "";

  TRY_ASSIGN(auto cfg, config::ensureConfigAndCheckVersion(
                           ctx, [&ctx](const config::Config& c) { return keyRefusal(ctx, c); }));
  // One client for every request of the command, so that they share its connections: the
  // lookup goes without a workspace ID, the downloads with the one read back below.
  TRY_ASSIGN(auto client, makeClient(ctx, cfg, "", transfers));
  // The listings need only the workspace ID: they are asked for together with the lookup and
  // read once the workspace is being built (cut off if init ends before).
  std::optional<CategoryListings> listings;
  if (!workspaceID.empty()) {
    client.setWorkspaceID(workspaceID);
    listings.emplace(client, transfers);
    client.setWorkspaceID("");
  }
  TRY_ASSIGN(auto ws, api::getWorkspaceByID(client, workspaceID));

  TRY_ASSIGN(auto dir, support::currentDir(ctx));
  const std::string& cwd = dir;
  std::string root;
  if (targetArg.empty()) {
    root = support::joinPath(cwd, defaultDirName(ws.Name, workspaceID));
  } else if (!support::isAbsPath(targetArg)) {
    root = support::joinPath(cwd, targetArg);
  } else {
    root = targetArg;
  }

  // The prefix of the tool's temporary entries is not a workspace's name: a later init would
  // take a directory of that name for one of its build directories.
  if (support::isTempName(support::baseName(root))) {
    return support::fail("目标目录名不能以 " + std::string(support::kTempPrefix) +
                         " 开头 (quorvane 的临时目录使用此前缀): " + root);
  }

  // A workspace inside another is a trap: the outer one's push would send the inner one's files.
  if (auto outer = workspace::findWorkspaceRoot(support::cleanPath(support::dirName(root)),
                                                ctx.env.get("HOME").value_or(""))) {
    ctx.console.err("警告: 目标目录位于 Workspace " + shownName(*outer) +
                    " 之内，在那里执行 push 会把新 Workspace 的文件也上传到外层的 Workspace\n");
  }

  TRY_ASSIGN(auto kind, support::statKind(root, support::FollowLinks::Yes));
  if (kind == FileKind::Directory) {
    return support::fail("目标目录已存在，无法在该目录中初始化: " + root);
  }
  if (kind != FileKind::Missing) return support::fail("目标路径已存在且不是目录: " + root);

  // The workspace is built in a hidden sibling of `root` and renamed into place only once
  // everything up to the Python environment has succeeded (a virtual environment must not be
  // moved). Errors name the final paths.
  const std::string parent = support::dirName(root);
  TRY(support::mkdirAll(parent, support::kDirMode));
  removeOrphanedBuildDirs(parent);
  TRY_ASSIGN(const std::string suffix, support::randomHex(8));
  // Held while the build directory exists under its hidden name (and released after it is
  // gone), so that another init can tell it from one whose owner was killed. The directory is
  // made and locked under a plain temporary name first and only then given the name another
  // init looks for, so that it never bears that name unlocked. (An init killed before that
  // rename leaves the directory under its first name, which no init removes.)
  workspace::WorkspaceLock buildLock;
  const std::string buildPath = support::joinPath(
      parent, std::string(support::kTempPrefix) + std::string(kBuildDirTag) + suffix);
  BuildDir build(support::joinPath(parent, std::string(support::kTempPrefix) + suffix));
  auto finalPaths = [&](const Error& e) {
    std::string text = e.message();
    for (auto at = text.find(build.path()); at != std::string::npos;
         at = text.find(build.path(), at + root.size())) {
      text.replace(at, build.path().size(), root);
    }
    return support::fail(Error(std::move(text)));
  };
  if (auto r = support::makeDir(build.path(), support::kDirMode); !r) {
    auto failed = finalPaths(r.error());
    build.release();  // not made here: nothing of it is removed
    return failed;
  }
  if (auto r = support::makeDir(workspace::workspaceMetaDir(build.path()), support::kDirMode); !r) {
    return finalPaths(r.error());
  }
  auto locked = workspace::lockWorkspace(build.path());
  if (!locked) return finalPaths(locked.error());
  buildLock = std::move(*locked);
  if (auto r = support::renameNoReplace(build.path(), buildPath); !r) return finalPaths(r.error());
  build.movedTo(buildPath);
  // What the build directory is: if it vanishes (or is replaced) while init runs, init fails
  // rather than carry on in a directory without its lock.
  TRY_ASSIGN(const support::FileVersion buildVersion,
             support::fileVersionAt(build.path(), support::FollowLinks::No));
  auto stillThere = [&]() -> Result<void> {
    auto now = support::fileVersionAt(build.path(), support::FollowLinks::No);
    if (now && now->dev == buildVersion.dev && now->ino == buildVersion.ino) return {};
    build.release();  // whatever is there now is not this init's to remove
    return support::fail("初始化用的临时目录在初始化期间被删除或替换: " + build.path());
  };
  if (auto r = workspace::saveWorkspaceInfo(build.path(), workspaceID); !r) {
    return finalPaths(r.error());
  }
  ctx.console.out("正在将 Workspace " + shownName(ws.Name) + " (" + shownName(workspaceID) +
                  ") 初始化到目录: " + shownName(root) + "\n");
  auto flushMode = flushModeOf(ctx, build.path());
  if (!flushMode) return finalPaths(flushMode.error());
  std::optional<Refusal> refused;
  if (!listings) listings.emplace(client, transfers);
  if (auto r = buildWorkspace(ctx, client, build.path(), transfers, *flushMode, *listings, rules,
                              refused);
      !r) {
    TRY(stillThere());
    return finalPaths(r.error());
  }
  TRY(stillThere());
  if (auto r = support::renameNoReplace(build.path(), root); !r) {
    if (auto k = support::statKind(root, support::FollowLinks::Yes);
        k && *k == FileKind::Directory) {
      return support::fail("目标目录已存在，无法在该目录中初始化: " + root);
    }
    return finalPaths(r.error());
  }
  build.release();
  buildLock = {};
  // The new name survives a power loss once the directory that holds it is flushed.
  TRY(support::flushDirectory(parent));

  preparePythonEnvironment(ctx, root);
  if (support::interruptSignal(ctx) != 0) return support::fail(interruptedError(ctx));
  // The workspace holds every other file and can be used; the failure names what is missing.
  if (refused) return support::fail(refused->error(root).withExitStatus(support::kExitSkipped));
  ctx.console.out("初始化完成。\n");
  return {};
}

}  // namespace quorvane::sync
