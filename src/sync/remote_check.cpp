/*
 * Compares what a push is about to overwrite or delete with what the platform holds, and decides
 * whether the push may go on. checkRemote lists the categories, turns the plan into looks, hashes
 * the remote files through runInOrder and returns the conflicts with file counts per category.
 * deleteLimitReason reads those counts, so it needs a finished RemoteView; confirmDeletions then
 * puts a reason to the user. Nothing here sends an upload or a deletion.
 */
#include "sync/remote_check.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "api/storage.hpp"
#include "net/http.hpp"
#include "support/crypto.hpp"
#include "support/interrupt.hpp"
#include "support/text.hpp"
#include "sync/downloads.hpp"
#include "sync/layout.hpp"
#include "sync/transfers.hpp"

namespace quorvane::sync {

using support::Error;
using support::Result;

namespace {

// A path of the plan that meets a file on the platform: either a conflict already (a changed
// file deleted there), or a remote file to fetch and compare with what it may hold.
struct Look {
  std::string path;
  std::string remote;
  std::set<std::string> expected;  // the recorded hashes, and the local one for an upload
  RemoteChange ifDifferent;
  // False when the listing alone proves the conflict: no request is sent, and the entry in
  // `differs` keeps its initial true.
  bool fetch = true;
};

// Gives the index shared by `listed`, `added`, `removed` and the view's count vectors; the first
// matching prefix wins.
std::size_t categoryOf(std::string_view remote) {
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    if (remote.starts_with(kCategories[i].remotePrefix)) return i;
  }
  return 0;  // every remote name push makes lies below one of the prefixes
}

std::string_view changeText(RemoteChange c) {
  switch (c) {
    case RemoteChange::Changed:
      return "平台上已修改";
    case RemoteChange::Added:
      return "平台上已新增";
    case RemoteChange::Deleted:
      return "平台上已删除";
  }
  return "";
}

}  // namespace

// Works in two passes: the listings settle which paths meet a remote file, then those files are
// downloaded and hashed. A failure in either pass returns before the view is complete, so the
// caller never gets a partial list of conflicts.
Result<RemoteView> checkRemote(support::Context& ctx, api::ApiClient& client, const PushPlan& plan,
                               int transfers) {
  RemoteView view;
  if (support::interruptSignal(ctx) != 0) return support::fail(interruptedError(ctx));
  // The listings go out together; each is read in turn.
  CategoryListings listings(client, transfers);
  std::vector<std::set<std::string, std::less<>>> listed(kCategories.size());
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    TRY_ASSIGN(auto names, listings.take(kCategories[i]));
    for (auto& o : names) {
      // Names outside the prefix are dropped, so they neither count as files of this category nor
      // keep it from looking empty after the push.
      if (o.FileName.starts_with(kCategories[i].remotePrefix)) {
        listed[i].insert(std::move(o.FileName));
      }
    }
  }
  auto present = [&](const std::string& remote) {
    return listed[categoryOf(remote)].contains(remote);
  };

  // What the last sync recorded under each remote name (a model moved to another subfolder
  // keeps its remote name, so its old path's hash counts for it).
  std::map<std::string, std::set<std::string>, std::less<>> recorded;
  for (const auto& [rel, hash] : plan.stored.Files) {
    // Several local paths can share one remote name, so their hashes are collected in a set and a
    // match with any of them counts as unchanged.
    recorded[remotePath(rel)].insert(hash.hex());
  }

  // In the order of the plan (uploads, then deletions), with the names each adds to or takes
  // from its category.
  std::vector<Look> looks;
  std::vector<std::set<std::string, std::less<>>> added(kCategories.size());
  std::vector<std::set<std::string, std::less<>>> removed(kCategories.size());
  for (const auto& rel : plan.changes.changed) {
    std::string remote = remotePath(rel);
    const auto known = recorded.find(remote);
    if (!present(remote)) {
      // The upload will create this name, so it raises the remaining count. Being a set, it counts
      // two paths with the same remote name once.
      added[categoryOf(remote)].insert(remote);
      // Recorded by the last sync but no longer listed: a conflict that needs no fetch. A name
      // that was never recorded is simply new and gets no look.
      if (known != recorded.end()) looks.push_back({rel, remote, {}, RemoteChange::Deleted, false});
      continue;
    }
    // Starts as Added with nothing expected; a recorded hash below turns it into Changed.
    Look look{rel, std::move(remote), {}, RemoteChange::Added};
    if (known != recorded.end()) {
      look.expected = known->second;
      look.ifDifferent = RemoteChange::Changed;
    }
    // The platform holding what is about to be sent loses nothing either.
    if (auto local = plan.snapshot.find(rel)) look.expected.insert(local->hex());
    looks.push_back(std::move(look));
  }
  for (const auto& rel : plan.deletions.remote) {
    std::string remote = remotePath(rel);
    // Deleted on both sides: nothing to lose.
    if (!present(remote)) continue;
    removed[categoryOf(remote)].insert(remote);
    Look look{rel, std::move(remote), {}, RemoteChange::Changed};
    // Looks up `look.remote` because `remote` was moved from above. Without a record the expected
    // set stays empty, so whatever the platform holds is reported as a conflict.
    if (const auto known = recorded.find(look.remote); known != recorded.end()) {
      look.expected = known->second;
    }
    looks.push_back(std::move(look));
  }
  for (std::size_t i = 0; i < kCategories.size(); ++i) {
    view.listed.push_back(listed[i].size());
    // Added names were absent from the listing and removed ones were in it, so the subtraction
    // cannot wrap. With 5 listed, 1 added and 2 removed, 4 remain.
    view.remaining.push_back(listed[i].size() + added[i].size() - removed[i].size());
  }

  // Maps an entry number of runInOrder to its index in `looks`. With looks 0 and 2 to fetch, entry
  // 1 is look 2; `sinks` goes by entry number, `differs` by look index.
  std::vector<std::size_t> fetched;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].fetch) fetched.push_back(i);
  }
  std::vector<std::unique_ptr<HashSink>> sinks(fetched.size());
  std::vector<bool> differs(looks.size(), true);  // a look without a fetch is a conflict
  OrderedSteps steps;
  steps.begin = [&](std::size_t i, bool) -> Result<api::ApiRequest> {
    // The request holds only a raw pointer to the sink, so the sink must stay alive until the
    // transfer has ended.
    sinks[i] = std::make_unique<HashSink>();
    auto req = api::downloadRequest(client, looks[fetched[i]].remote, sinks[i].get());
    if (!req) {
      return support::fail(
          Error::wrap("检查远端 %s 失败: %w", req.error(), {looks[fetched[i]].path}));
    }
    return req;
  };
  steps.finish = [&](std::size_t i, Result<net::HttpResponse> resp) -> Result<void> {
    const Look& look = looks[fetched[i]];
    if (!resp) return support::fail(Error::wrap("检查远端 %s 失败: %w", resp.error(), {look.path}));
    // The hash has to be read before the sink is released on the next line.
    differs[fetched[i]] = !look.expected.contains(sinks[i]->hash());
    sinks[i].reset();
    return {};
  };
  // Late answers need no work: the run has failed by then, and the sinks stay alive because
  // runInOrder waits for the requests in flight before it returns.
  steps.late = [](std::size_t, bool) {};
  TRY(runInOrder(ctx, client, fetched.size(), transfers, steps));

  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (differs[i]) view.conflicts.push_back({looks[i].path, looks[i].ifDifferent});
  }
  return view;
}

Error conflictError(const std::vector<Conflict>& conflicts) {
  std::string text =
      "平台上有 " + std::to_string(conflicts.size()) +
      " 个文件在上次同步后被改动，push 会覆盖或删除它们，因此没有上传或删除任何文件:\n";
  for (const auto& c : conflicts) {
    text += "  " + std::string(changeText(c.change)) + ": " + support::shownName(c.path) + "\n";
  }
  text +=
      "先执行 `quorvane pull` 取回平台上的版本 (不同的本地文件会保存为 .local.bak)，"
      "用 `quorvane diff PATH` 比较，再 push；或用 `quorvane push --force` 以本地版本覆盖。";
  return Error(std::move(text)).withExitStatus(support::kExitPushConflict);
}

// The rules are tried in order and the first one exceeded supplies the text. A given maxDelete
// replaces the default rules altogether, even when it is larger than they would allow.
std::optional<std::string> deleteLimitReason(const PushPlan& plan, const RemoteView& remote,
                                             const DeleteLimit& limit) {
  const std::size_t count = plan.deletions.remote.size();
  if (count == 0) return std::nullopt;
  if (limit.maxDelete) {
    // The limit itself is still allowed: with 5, five deletions pass and six give a reason.
    if (count <= *limit.maxDelete) return std::nullopt;
    return "push 将删除平台上的 " + std::to_string(count) + " 个文件，超过 --max-delete " +
           std::to_string(*limit.maxDelete) + " 的限制";
  }
  for (std::size_t i = 0; i < remote.listed.size() && i < remote.remaining.size(); ++i) {
    // Uploads count towards what remains: 3 listed, 3 removed and 1 added leaves 1, so the
    // category is not emptied. A category with a single listed file is exempt.
    if (remote.listed[i] >= 2 && remote.remaining[i] == 0) {
      return "push 将删除平台上 " + std::string(kCategories[i].localDir) + " 的全部 " +
             std::to_string(remote.listed[i]) + " 个文件";
    }
  }
  const std::size_t synced = plan.stored.Files.size();
  // Both conditions must hold: 11 deletions of 21 synced files exceed the limit (22 > 21), 11 of
  // 22 do not, and 10 never do.
  if (count > 10 && count * 2 > synced) {
    return "push 将删除平台上的 " + std::to_string(count) + " 个文件，超过已同步的 " +
           std::to_string(synced) + " 个文件的一半";
  }
  return std::nullopt;
}

Result<void> confirmDeletions(support::Context& ctx, const PushPlan& plan,
                              const std::string& reason) {
  auto& con = ctx.console;
  const std::string howOn =
      "确认要删除时用 `quorvane push --max-delete N` 放宽限制，或用 `quorvane push --force`。";
  if (con.inIsTerminal()) {
    std::string text = reason + ":\n";
    const auto& paths = plan.deletions.remote;
    constexpr std::size_t kShown = 10;
    for (std::size_t i = 0; i < paths.size() && i < kShown; ++i) {
      text += "  删除: " + support::shownName(paths[i]) + "\n";
    }
    // With 12 paths, ten are shown and this line stands for the other 2.
    if (paths.size() > kShown) {
      text += "  … 以及另外 " + std::to_string(paths.size() - kShown) + " 个文件\n";
    }
    con.out(text + "确定要删除这些文件吗? [y/N]: ");
    const auto answer = con.readLine();
    // Tested before the answer is read, so an interrupt at the prompt ends with the interrupt
    // error and not with the delete limit's exit status.
    if (support::interruptSignal(ctx) != 0) return support::fail(interruptedError(ctx));
    if (support::isYesAnswer(answer.value_or(""))) return {};
    return support::fail(Error("没有确认删除，没有上传或删除任何文件。" + howOn)
                             .withExitStatus(support::kExitDeleteLimit));
  }
  return support::fail(Error(reason + "，没有上传或删除任何文件。" + howOn)
                           .withExitStatus(support::kExitDeleteLimit));
}

}  // namespace quorvane::sync
