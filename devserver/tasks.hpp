#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane::devserver {

// Where a task stands at one moment. A task is PENDING for the first sixth of its run time,
// then RUNNING while its log lines appear one by one spread over the rest, and at the end of
// the run time COMPLETED or FAILED with every line shown. A cancellation before the end freezes
// the log and makes the task CANCELLED from then on.
struct TaskProgress {
  std::string status;
  std::size_t visibleLines = 0;
  std::int64_t updatedMs = 0;  // when the last visible line appeared (submission if none)
};

struct TaskTimeline {
  std::int64_t submittedMs = 0;
  std::int64_t durationMs = 0;
  std::int64_t cancelledMs = 0;  // 0: not cancelled
  std::size_t lineCount = 0;
  bool fails = false;
};

// The progress of `t` at `nowMs`. A clock that went back before the submission reads PENDING.
TaskProgress taskProgress(const TaskTimeline& t, std::int64_t nowMs);

// True for the statuses after which nothing changes.
bool isFinalStatus(const std::string& status);

}  // namespace quorvane::devserver
