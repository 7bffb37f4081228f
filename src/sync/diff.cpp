/*
 * Pairs a snapshot of the local workspace with the platform's listings by remote name and prints
 * what differs. Local files are first keyed by remote name; each listing takes its matches out of
 * that map, and what remains is only local. The merged list is filtered and sorted, and its
 * indices then drive both the downloads and the printing. Content is compared by the SHA-256 of
 * the fetched body, so a file present on both sides is downloaded even when it turns out equal.
 */
#include "sync/diff.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "api/storage.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/text.hpp"
#include "support/text_diff.hpp"
#include "sync/downloads.hpp"
#include "sync/layout.hpp"
#include "sync/transfers.hpp"
#include "workspace/ignore.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {

using support::Error;
using support::Result;

namespace {

// One path that may differ: where it is locally and under which name on the platform.
struct Compared {
  std::string path;                  // below the root, "/"-separated
  std::optional<std::string> local;  // the local hash; nullopt: only on the platform
  std::string remote;                // the remote name; empty: only local
};

// "a/b" with "/" at neither end and no "./" in front, as the user may type a path.
std::string asFilter(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = support::cleanPath(s);
  // The root itself becomes an empty filter, which selected() takes as matching every path.
  if (s == ".") return {};
  return s;
}

// A filter matches the path itself or anything below it. The "/" check keeps to whole path
// elements: "src" selects "src/a.py" but not "src2/a.py".
bool selected(const std::vector<std::string>& filters, std::string_view path) {
  if (filters.empty()) return true;
  return std::any_of(filters.begin(), filters.end(), [&](const std::string& f) {
    return f.empty() || path == f ||
           (path.starts_with(f) && path.size() > f.size() && path[f.size()] == '/');
  });
}

}  // namespace

Result<bool> cmdDiff(support::Context& ctx, const std::string& root, const config::Config& cfg,
                     const workspace::WorkspaceInfo& info, const DiffOptions& options) {
  auto& con = ctx.console;
  std::vector<std::string> filters;
  filters.reserve(options.paths.size());
  for (const auto& p : options.paths) filters.push_back(asFilter(p));

  TRY_ASSIGN(const int transfers, transferCount(ctx));
  const auto matcher = workspace::loadIgnoreMatcher(root);
  TRY_ASSIGN(auto snap,
             workspace::snapshotWorkspace(root, matcher, ctx.clock, workspace::StaleTempFiles::Keep,
                                          workspace::StatCacheWrite::Skip));
  TRY_ASSIGN(auto client, makeClient(ctx, cfg, info.WorkspaceID, transfers));

  // Local files by the remote name push stores them under.
  std::map<std::string, Compared, std::less<>> byRemote;
  for (const auto& [rel, hash] : snap) {
    std::string remote = remotePath(rel);
    byRemote.emplace(remote, Compared{std::string(rel), hash.hex(), remote});
  }
  std::vector<Compared> items;
  CategoryListings listings(client, transfers);
  // Bound by reference on purpose: take() finds a listing already started by the address of its
  // category, so a copy would miss it and ask again.
  for (const auto& category : kCategories) {
    TRY_ASSIGN(auto listed, listings.take(category));
    for (auto& o : listed) {
      if (auto it = byRemote.find(o.FileName); it != byRemote.end()) {
        items.push_back(std::move(it->second));
        // Erasing the match leaves only unlisted local files in the map for the loop below.
        byRemote.erase(it);
        continue;
      }
      // Only on the platform: named by where pull would put it.
      const auto placed = localPlacement(category, o.FileName);
      if (!placed.accepted) continue;
      items.push_back({placed.localRel, std::nullopt, std::move(o.FileName)});
    }
  }
  for (auto& [remote, c] : byRemote) {
    // The name served only for the lookup; empty, it marks the entry as having nothing to fetch.
    c.remote.clear();
    items.push_back(std::move(c));
  }
  // Filtering after the pairing keeps a filter from making a file look one-sided, and doing it
  // before the downloads spares unselected ones.
  std::erase_if(items, [&](const Compared& c) { return !selected(filters, c.path); });
  std::sort(items.begin(), items.end(),
            [](const Compared& a, const Compared& b) { return a.path < b.path; });

  const support::DiffColors& colors = options.color ? support::kTerminalColors : support::kNoColors;
  bool differs = false;
  // Prints the entry of `c`, whose platform content is `remote` (nullopt: none there).
  auto show = [&](const Compared& c, const std::optional<std::string>& remote) -> Result<void> {
    // Only a file present on both sides can be equal; a one-sided entry counts as a difference
    // even when its content is empty.
    if (remote && c.local && support::sha256Hex(*remote) == *c.local) return {};
    differs = true;
    support::emit(ctx, "differs",
                  {support::field("code", !remote    ? "A"
                                          : !c.local ? "D"
                                                     : "M"),
                   support::field("path", c.path)});
    const std::string shown = support::shownName(c.path);
    if (options.nameOnly) {
      con.out(std::string(!remote ? "A" : !c.local ? "D" : "M") + " " + shown + "\n");
      return {};
    }
    std::string local;
    if (c.local) {
      // The snapshot supplied only the hash, so the content is read here, and not at all for equal
      // files or with nameOnly.
      TRY_ASSIGN(local, support::readFile(support::joinPath(root, c.path)));
    }
    const std::string before = remote ? "platform/" + c.path : "";
    const std::string after = c.local ? "local/" + c.path : "";
    if ((remote && !support::looksLikeText(*remote)) || !support::looksLikeText(local)) {
      con.out("二进制文件 " +
              (before.empty() ? std::string("/dev/null") : support::shownName(before)) + " 与 " +
              (after.empty() ? std::string("/dev/null") : support::shownName(after)) + " 不同\n");
      return {};
    }
    con.out(support::unifiedDiff(remote ? *remote : std::string(), local, before, after, colors));
    return {};
  };

  // Maps a download's number to its index in `items`, which must not be reordered from here on.
  // With local-only entries at 0 and 2 and platform ones at 1 and 3, it holds {1, 3}: finishing
  // download 0 prints items 0 and 1, finishing download 1 prints 2 and 3.
  std::vector<std::size_t> fetched;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].remote.empty()) fetched.push_back(i);
  }
  // Entries before a fetched one that need no fetch are printed when its turn comes.
  std::size_t shownUpTo = 0;
  auto showLocalOnlyUpTo = [&](std::size_t end) -> Result<void> {
    for (; shownUpTo < end; ++shownUpTo) {
      if (items[shownUpTo].remote.empty()) TRY(show(items[shownUpTo], std::nullopt));
    }
    return {};
  };
  OrderedSteps steps;
  steps.begin = [&](std::size_t i, bool) {
    return api::downloadRequest(client, items[fetched[i]].remote, nullptr);
  };
  steps.finish = [&](std::size_t i, Result<net::HttpResponse> resp) -> Result<void> {
    const Compared& c = items[fetched[i]];
    // A failed download returns before the local-only entries ahead of it are printed.
    if (!resp) return support::fail(Error::wrap("下载 %s 失败: %w", resp.error(), {c.path}));
    TRY(showLocalOnlyUpTo(fetched[i]));
    TRY(show(c, std::move(resp->body)));
    // Moves past the entry just printed; path order therefore depends on downloads finishing here
    // in ascending `i`.
    shownUpTo = fetched[i] + 1;
    return {};
  };
  steps.late = [](std::size_t, bool) {};
  TRY(runInOrder(ctx, client, fetched.size(), transfers, steps));
  // Prints the local-only entries after the last download, or the whole list when nothing was
  // fetched.
  TRY(showLocalOnlyUpTo(items.size()));
  return differs;
}

}  // namespace quorvane::sync
