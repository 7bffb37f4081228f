/*
 * Shows what the next push would do, taken from a preview of the push plan. pendingChanges sorts
 * the plan into four lists of paths; cmdStatus emits them as events and then prints them, either
 * as porcelain lines or as text for people. The human form also names backups of unsent work,
 * which it finds by comparing file hashes.
 */
#include "sync/status.hpp"

#include <algorithm>

#include "support/fs.hpp"
#include "support/text.hpp"
#include "sync/push_plan.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

namespace quorvane::sync {

using support::Result;
using support::shownName;

Result<PendingChanges> pendingChanges(support::Context& ctx, const std::string& root) {
  // status takes no lock and writes nothing, not even the stat cache.
  TRY_ASSIGN(PushPlan plan, planPush(ctx, root, PlanMode::Preview));
  PendingChanges out;
  for (const auto& m : plan.rewrites) out.rewrites.push_back(m.rel);
  for (const auto& rel : plan.changes.changed) {
    (plan.stored.Files.contains(rel) ? out.modified : out.added).push_back(rel);
  }
  out.deleted = std::move(plan.deletions.remote);
  return out;
}

std::string porcelainPath(const std::string& path) {
  bool plain = true;
  for (const char ch : path) {
    // Without the cast, a platform with signed char would see the bytes of a UTF-8 name as
    // negative, hence below 0x20, and quote it.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') plain = false;
  }
  if (plain) return path;
  std::string out = "\"";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Always three octal digits, so a digit that follows in the name cannot be read as part
          // of the escape: 0x1b becomes \033 and 0x7f becomes \177.
          const char octal[] = {'\\', static_cast<char>('0' + (c >> 6U)),
                                static_cast<char>('0' + ((c >> 3U) & 7U)),
                                static_cast<char>('0' + (c & 7U))};
          // The array has no terminating zero, so its size of 4 is passed along.
          out.append(octal, sizeof octal);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The backups a pull made of unsent local work that are still there and not restored (the
// original does not hold the backup's content again), one line each, after a heading.
void showUnsentBackups(support::Console& con, const std::string& root) {
  std::string lines;
  for (const auto& [backup, original] : workspace::loadUnsentBackups(root)) {
    auto kept = workspace::hashFile(support::joinPath(root, backup));
    // A backup that cannot be hashed, for instance because it was deleted, is left out.
    if (!kept) continue;
    auto now = workspace::hashFile(support::joinPath(root, original));
    // Equal hashes mean the content is back in place. An original that cannot be hashed keeps its
    // backup in the list.
    if (now && *now == *kept) continue;
    lines += "  " + support::shownName(backup) + " (" + support::shownName(original) + ")\n";
  }
  if (lines.empty()) return;
  con.out("以下备份保存着尚未 push 的本地修改 (恢复或删除后不再列出):\n" + lines);
}

Result<bool> cmdStatus(support::Context& ctx, const std::string& root, StatusFormat format) {
  auto& con = ctx.console;
  TRY_ASSIGN(const PendingChanges p, pendingChanges(ctx, root));
  // The codes of the porcelain form, one event per path.
  const auto events = [&](const char* code, const std::vector<std::string>& paths) {
    for (const auto& rel : paths) {
      support::emit(ctx, "pending", {support::field("code", code), support::field("path", rel)});
    }
  };
  // Emitted before the format is looked at, so both forms produce the same events.
  events("P", p.rewrites);
  events("A", p.added);
  events("M", p.modified);
  events("D", p.deleted);
  if (format == StatusFormat::Porcelain) {
    std::string text;
    const auto lines = [&](char code, const std::vector<std::string>& paths) {
      for (const auto& rel : paths) text += std::string{code, ' '} + porcelainPath(rel) + "\n";
    };
    lines('P', p.rewrites);
    lines('A', p.added);
    lines('M', p.modified);
    lines('D', p.deleted);
    con.out(text);
    // Rewrites do not count as pending, so "P" lines alone can be printed while the result is
    // false.
    return p.pending();
  }

  for (const auto& rel : p.rewrites) {
    con.out("  更新模型: " + shownName(rel) + " (pythonPackageFiles)\n");
  }
  // Rewritten models may already have been printed above, since they alone do not make the push
  // send anything.
  if (!p.pending()) {
    con.out("没有检测到本地修改。\n");
    showUnsentBackups(con, root);
    return false;
  }
  // New and changed paths in one list, in path order.
  std::vector<std::pair<std::string, bool>> uploads;
  uploads.reserve(p.added.size() + p.modified.size());
  for (const auto& rel : p.added) uploads.emplace_back(rel, true);
  for (const auto& rel : p.modified) uploads.emplace_back(rel, false);
  // Pairs compare by path first, so an added "b" and a modified "a" come out as "a", then "b".
  std::sort(uploads.begin(), uploads.end());
  for (const auto& [rel, isNew] : uploads) {
    con.out(std::string(isNew ? "  新增: " : "  修改: ") + shownName(rel) + "\n");
  }
  for (const auto& rel : p.deleted) con.out("  删除: " + shownName(rel) + "\n");
  con.out("下次 push 将上传 " + std::to_string(uploads.size()) + " 个文件（新增 " +
          std::to_string(p.added.size()) + " 个，修改 " + std::to_string(p.modified.size()) +
          " 个），删除 " + std::to_string(p.deleted.size()) + " 个文件。\n");
  // Backups are shown whether or not changes are pending, but never in the porcelain form, which
  // has returned above.
  showUnsentBackups(con, root);
  return true;
}

}  // namespace quorvane::sync
