#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace quorvane::workspace {

// Most records the journal of submitted tasks keeps; the oldest go first.
inline constexpr std::size_t kMaxJournalRecords = 1000;

// One task submitted from the workspace, as its journal records tell it.
struct JournalTask {
  std::int64_t submitted = 0;  // seconds since 1970
  std::string id;
  std::string scenario;
  // The status a following saw the task end with ("COMPLETED", "FAILED", ...), and when;
  // empty and 0 while none did.
  std::string outcome;
  std::int64_t ended = 0;
};

// ".quorvane/tasks.jsonl": one JSON record per line, only ever added to.
std::string taskJournalPath(const std::string& root);

// Adds the record of a submission: time, task ID and scenario. The file is replaced whole
// with the record added, keeping at most kMaxJournalRecords lines. Fails with the error of
// the write.
support::Result<void> recordSubmission(const std::string& root, std::int64_t time,
                                       const std::string& id, const std::string& scenario);
// Adds the record of the end of task `id`, as recordSubmission does.
support::Result<void> recordOutcome(const std::string& root, std::int64_t time,
                                    const std::string& id, const std::string& outcome);

// The tasks the journal names, the latest submission first. Lines that are not a record
// (a damaged or cut-off line) are passed over, an outcome without its submission too; a
// missing or unreadable journal gives none.
std::vector<JournalTask> loadTaskJournal(const std::string& root);

}  // namespace quorvane::workspace
