#include "sync/push.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "api/storage.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "sync/layout.hpp"
#include "sync/push_plan.hpp"
#include "sync/transfers.hpp"

namespace quorvane::sync {

using support::Error;
using support::Result;
using support::shownName;

namespace {

// The steps of sending one request per path: a failure is reported by `failFormat` with the
// path, each success prints `line` and the path in order (nothing when `line` is empty), and every
// path the platform took, reported or not, goes into `done` (for the state stored after a failed
// push).
OrderedSteps sendEach(const std::vector<std::string>& paths,
                      std::function<Result<api::ApiRequest>(std::size_t i)> request,
                      std::string_view failFormat, std::string_view line, std::string_view event,
                      const support::Context& ctx, std::set<std::string>& done) {
  OrderedSteps steps;
  steps.begin = [&paths, request = std::move(request), failFormat](
                    std::size_t i, bool) -> Result<api::ApiRequest> {
    auto req = request(i);
    if (!req) return support::fail(Error::wrap(failFormat, req.error(), {paths[i]}));
    return req;
  };
  steps.finish = [&paths, failFormat, line, event, &ctx, &done](
                     std::size_t i, Result<net::HttpResponse> resp) -> Result<void> {
    if (!resp) return support::fail(Error::wrap(failFormat, resp.error(), {paths[i]}));
    done.insert(paths[i]);
    if (!line.empty()) ctx.console.out(std::string(line) + shownName(paths[i]) + "\n");
    support::emit(ctx, event, {support::field("path", paths[i])});
    return {};
  };
  steps.late = [&paths, &done](std::size_t i, bool ok) {
    if (ok) done.insert(paths[i]);
  };
  return steps;
}

// What a push got the platform to take: the paths uploaded and deleted, and what each upload
// sent of its file as it went out (in the order of the plan's uploads).
struct PushRecord {
  std::set<std::string> uploaded;
  std::set<std::string> deleted;
  std::vector<std::shared_ptr<const net::SentDigest>> sentDigests;
};

enum class Sent { All, Part };

// The state to store after a push. The platform holds the bytes an upload sent, which are not
// the snapshot's when the file was saved again before or during its upload. Such a file is
// stored with the hash of what was sent (a mix of two versions matches no content), so it counts
// as changed until it holds what the platform holds; when that hash is unknown it keeps its
// previous entry. After a push that stopped part way, what reached the platform is stored beside
// the previous state, so that the next push sends only the rest; paths whose remote name a
// current file took over leave the state as well.
workspace::Snapshot pushedState(const PushPlan& plan, const PushRecord& record, Sent sent) {
  const workspace::Snapshot& curr = plan.snapshot;
  const workspace::Snapshot& previous = plan.stored.Files;
  const std::vector<std::string>& changed = plan.changes.changed;
  std::map<std::string, std::optional<std::string>> sentOther;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const std::string& rel = changed[i];
    if (!record.uploaded.contains(rel)) continue;
    std::optional<std::string> hash;
    if (record.sentDigests[i]) hash = record.sentDigests[i]->hash();
    const auto snapshotted = curr.find(rel);
    if (!hash || !snapshotted || !(*snapshotted == *hash)) sentOther[rel] = std::move(hash);
  }
  auto addSent = [&](workspace::SnapshotBuilder& b, const std::string& rel) {
    auto other = sentOther.find(rel);
    if (other == sentOther.end()) {
      if (auto hash = curr.find(rel)) b.add(rel, *hash);
    } else if (other->second) {
      b.add(rel, std::string_view(*other->second));
    } else if (auto before = previous.find(rel)) {
      b.add(rel, *before);
    }
  };

  workspace::SnapshotBuilder next;
  if (sent == Sent::Part) {
    std::set<std::string> gone = record.deleted;
    gone.insert(plan.deletions.dropped.begin(), plan.deletions.dropped.end());
    for (const auto& [rel, hash] : previous) {
      if (!gone.contains(std::string(rel))) next.add(rel, hash);
    }
    for (const auto& rel : record.uploaded) addSent(next, rel);
    return std::move(next).take();
  }
  if (sentOther.empty()) return curr;
  for (const auto& [rel, hash] : curr) {
    if (!sentOther.contains(std::string(rel))) next.add(rel, hash);
  }
  for (const auto& [rel, hash] : sentOther) addSent(next, rel);
  return std::move(next).take();
}

// Refuses an upload whose remote name another current file maps to as well (a model file in
// another subfolder of its category, a root file beside a "pycodes/" file of the same name):
// one would be stored over the other, and the state would then call both sent.
Result<void> refuseSharedRemoteNames(const PushPlan& plan) {
  std::set<std::string, std::less<>> uploaded(plan.changes.changed.begin(),
                                              plan.changes.changed.end());
  std::string clashes;
  std::map<std::string, std::vector<std::string>, std::less<>> byName;
  for (const auto& [rel, hash] : plan.snapshot) byName[remotePath(rel)].emplace_back(rel);
  for (const auto& [name, paths] : byName) {
    if (paths.size() < 2) continue;
    if (std::none_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return uploaded.contains(p); })) {
      continue;
    }
    clashes += "  " + support::shownName(name) + ":";
    for (const auto& p : paths) clashes += " " + support::shownName(p);
    clashes += "\n";
  }
  if (clashes.empty()) return {};
  return support::fail(
      "以下本地文件会上传为平台上的同一个文件，一个会覆盖另一个，因此没有上传或删除任何文件:\n" +
      clashes + "请重命名或移走其中的文件后再 push。");
}

bool remoteCheckWanted(const support::Context& ctx, const PushOptions& options) {
  return options.check == RemoteCheck::On && ctx.env.get("QUORVANE_PUSH_CHECK") != "off";
}

// The remote check of a push that is about to send `plan`: fails when the platform changed
// what the push would overwrite or delete, or, unless `ask` allows a question, when the
// deletions pass the limit.
enum class AskBeforeDeleting { Yes, No };
Result<void> checkBeforeSending(support::Context& ctx, api::ApiClient& client, const PushPlan& plan,
                                int transfers, const DeleteLimit& limit, AskBeforeDeleting ask) {
  TRY_ASSIGN(const RemoteView view, checkRemote(ctx, client, plan, transfers));
  if (!view.conflicts.empty()) return support::fail(conflictError(view.conflicts));
  if (auto why = deleteLimitReason(plan, view, limit)) {
    if (ask == AskBeforeDeleting::No) {
      return support::fail(
          Error(*why + "，push 会停下询问或拒绝。").withExitStatus(support::kExitDeleteLimit));
    }
    TRY(confirmDeletions(ctx, plan, *why));
  }
  return {};
}

}  // namespace

Result<void> cmdPush(support::Context& ctx, const std::string& root, const config::Config& cfg,
                     const workspace::WorkspaceInfo& info, const PushOptions& options) {
  std::optional<api::ApiClient> client;
  return cmdPush(ctx, root, cfg, info, client, options);
}

Result<void> cmdPushCheck(support::Context& ctx, const std::string& root, const config::Config& cfg,
                          const workspace::WorkspaceInfo& info, const DeleteLimit& limit) {
  TRY_ASSIGN(const int transfers, transferCount(ctx));
  TRY_ASSIGN(PushPlan plan, planPush(ctx, root, PlanMode::Preview));
  if (plan.sendsNothing()) return {};
  TRY(refuseSharedRemoteNames(plan));
  TRY_ASSIGN(auto client, makeClient(ctx, cfg, info.WorkspaceID, transfers));
  return checkBeforeSending(ctx, client, plan, transfers, limit, AskBeforeDeleting::No);
}

Result<void> cmdPush(support::Context& ctx, const std::string& root, const config::Config& cfg,
                     const workspace::WorkspaceInfo& info,
                     std::optional<api::ApiClient>& sharedClient, const PushOptions& options) {
  auto& con = ctx.console;
  TRY_ASSIGN(const int transfers, transferCount(ctx));
  TRY_ASSIGN(PushPlan plan, planPush(ctx, root, PlanMode::Push));
  workspace::FileState& state = plan.stored;
  workspace::Snapshot& curr = plan.snapshot;
  const workspace::FileChanges& changes = plan.changes;
  const Deletions& toDelete = plan.deletions;
  if (plan.sendsNothing()) {
    // Paths only dropped from the state need no request.
    if (!toDelete.dropped.empty()) {
      state.Files = std::move(curr);
      TRY(workspace::saveFileState(root, state, ctx.clock));
    }
    con.out("没有检测到本地修改。\n");
    support::emit(ctx, "plan", {support::field("uploads", 0), support::field("deletes", 0)});
    return {};
  }

  TRY(refuseSharedRemoteNames(plan));

  if (!sharedClient) {
    TRY_ASSIGN(auto made, makeClient(ctx, cfg, info.WorkspaceID, transfers));
    sharedClient.emplace(std::move(made));
  }
  api::ApiClient& client = *sharedClient;
  con.out("即将上传 " + std::to_string(changes.changed.size()) + " 个文件，删除 " +
          std::to_string(toDelete.remote.size()) + " 个文件。\n");
  support::emit(ctx, "plan",
                {support::field("uploads", changes.changed.size()),
                 support::field("deletes", toDelete.remote.size())});
  if (remoteCheckWanted(ctx, options)) {
    TRY(checkBeforeSending(ctx, client, plan, transfers, options.limit, AskBeforeDeleting::Yes));
  }

  std::set<std::string> uploaded, deleted;
  // What each upload sent of its file, as it went out.
  std::vector<std::shared_ptr<const net::SentDigest>> sentDigests(changes.changed.size());
  OrderedSteps uploads = sendEach(
      changes.changed,
      [&](std::size_t i) -> Result<api::ApiRequest> {
        const std::string& rel = changes.changed[i];
        TRY_ASSIGN(auto req,
                   api::uploadRequest(client, remotePath(rel), support::joinPath(root, rel)));
        sentDigests[i] = req.http.sentDigest;
        return req;
      },
      "上传 %s 失败: %w", ctx.quiet ? "" : "  上传: ", "upload", ctx, uploaded);
  OrderedSteps deletions = sendEach(
      toDelete.remote,
      [&](std::size_t i) { return api::deleteRequest(client, remotePath(toDelete.remote[i])); },
      "删除远端文件 %s 失败: %w", ctx.quiet ? "" : "  删除: ", "delete", ctx, deleted);

  // Deletions start only once every upload has succeeded.
  auto sent = runInOrder(ctx, client, changes.changed.size(), transfers, uploads);
  if (sent) sent = runInOrder(ctx, client, toDelete.remote.size(), transfers, deletions);

  PushRecord record{std::move(uploaded), std::move(deleted), std::move(sentDigests)};
  if (!sent) {
    // What reached the platform is stored, so that the next push sends only the rest.
    if (!record.uploaded.empty() || !record.deleted.empty() || !toDelete.dropped.empty()) {
      state.Files = pushedState(plan, record, Sent::Part);
      (void)workspace::saveFileState(root, state, ctx.clock);
    }
    return sent;
  }
  state.Files = pushedState(plan, record, Sent::All);
  TRY(workspace::saveFileState(root, state, ctx.clock));
  con.out("push 完成。\n");
  return {};
}

}  // namespace quorvane::sync
