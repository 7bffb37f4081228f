/*
 * Keeps a workspace's history of submitted tasks as lines of JSON, where a submission and the
 * later end of its task are separate records joined by task ID. Both recording functions go
 * through one helper, which reads the old text, drops the oldest lines beyond the limit and writes
 * the whole file anew. Loading replays the lines in file order, so an outcome finds its task only
 * if the submission stands before it. No state is held between calls; the file is all they share.
 */
#include "workspace/task_journal.hpp"

#include <algorithm>
#include <limits>
#include <ranges>
#include <string_view>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/json_writer.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::workspace {

using support::JsonValue;
using support::Result;

namespace {

// The views point into `data`, whose buffer must outlive them. A final newline adds no empty last
// line: "a\nb\n" and "a\nb" both give "a" and "b", while "a\n\nb" gives an empty view in between.
std::vector<std::string_view> lines(std::string_view data) {
  std::vector<std::string_view> out;
  while (!data.empty()) {
    const auto nl = data.find('\n');
    out.push_back(data.substr(0, nl));
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return out;
}

// Adds `record` as the last line of the journal.
Result<void> addRecord(const std::string& root, const JsonValue& record) {
  TRY(support::mkdirAll(workspaceMetaDir(root), support::kDirMode));
  const std::string path = taskJournalPath(root);
  // A journal that cannot be read starts again: it is a convenience, never worth a failure.
  const std::string old = support::readRegularFile(path).value_or("");
  std::vector<std::string_view> kept = lines(old);
  std::erase_if(kept, [](std::string_view l) { return l.empty(); });
  // Leaves room for the new record: of 1000 old lines the last 999 stay, of 1200 the first 201 go.
  // Lines are counted, not tasks, so an outcome can outlast its submission.
  if (kept.size() >= kMaxJournalRecords) {
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMaxJournalRecords - 1));
  }
  std::string data;
  // Every kept line gets its newline back, so a last line that was cut off cannot run into the new
  // record.
  for (auto l : kept) data.append(l).push_back('\n');
  TRY_ASSIGN(auto line, support::writeJson(record, support::JsonStyle::Compact));
  data += line + "\n";
  return support::writeFileAtomic(path, data, support::kPrivateFileMode,
                                  support::LinkAtTarget::Replace);
}

}  // namespace

std::string taskJournalPath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "tasks.jsonl");
}

Result<void> recordSubmission(const std::string& root, std::int64_t time, const std::string& id,
                              const std::string& scenario) {
  return addRecord(root, JsonValue::makeObject({{"time", JsonValue::makeInt(time)},
                                                {"id", JsonValue::makeString(id)},
                                                {"scenario", JsonValue::makeString(scenario)}}));
}

Result<void> recordOutcome(const std::string& root, std::int64_t time, const std::string& id,
                           const std::string& outcome) {
  return addRecord(root, JsonValue::makeObject({{"time", JsonValue::makeInt(time)},
                                                {"id", JsonValue::makeString(id)},
                                                {"outcome", JsonValue::makeString(outcome)}}));
}

std::vector<JournalTask> loadTaskJournal(const std::string& root) {
  std::vector<JournalTask> tasks;
  auto data = support::readRegularFile(taskJournalPath(root));
  if (!data) return tasks;
  for (auto l : lines(*data)) {
    auto doc = support::parseJson(l);
    if (!doc || !doc->isObject()) continue;
    const JsonValue* time = doc->find("time");
    const JsonValue* id = doc->find("id");
    // A number may be parsed as signed or unsigned; the upper bound keeps the cast below from
    // overflowing.
    const bool whole =
        time != nullptr &&
        (time->kind == JsonValue::Kind::Int ||
         (time->kind == JsonValue::Kind::Uint &&
          time->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (!whole || id == nullptr || !id->isString()) continue;
    const std::int64_t when =
        time->kind == JsonValue::Kind::Int ? time->i : static_cast<std::int64_t>(time->u);
    const JsonValue* scenario = doc->find("scenario");
    const JsonValue* outcome = doc->find("outcome");
    // The key tells the kinds of record apart; one with both strings counts as a submission.
    if (scenario != nullptr && scenario->isString()) {
      tasks.push_back({when, id->str, scenario->str, "", 0});
    } else if (outcome != nullptr && outcome->isString()) {
      // The latest submission of that ID: IDs come from the platform and do not repeat, but a
      // journal copied between workspaces might.
      for (auto& task : std::views::reverse(tasks)) {
        if (task.id == id->str) {
          task.outcome = outcome->str;
          task.ended = when;
          break;
        }
      }
    }
  }
  // Reverses file order; the recorded times are not compared.
  std::reverse(tasks.begin(), tasks.end());
  return tasks;
}

}  // namespace quorvane::workspace
