/*
 * Works out a task's status and visible log from its timeline and the given time alone, keeping no
 * state between calls.
 */
#include "tasks.hpp"

#include <algorithm>

namespace quorvane::devserver {

namespace {

// Spreads the lines evenly from the end of the pending part to the end of the run: duration 600,
// pending 100 and 6 lines give offsets 100, 200 and so on to 600.
std::int64_t lineAt(const TaskTimeline& t, std::int64_t pendingMs, std::size_t i) {
  if (t.lineCount < 2) return t.submittedMs + pendingMs;
  auto steps = static_cast<std::int64_t>(t.lineCount - 1);
  return t.submittedMs + pendingMs +
         static_cast<std::int64_t>(i) * (t.durationMs - pendingMs) / steps;
}

}  // namespace

TaskProgress taskProgress(const TaskTimeline& t, std::int64_t nowMs) {
  const std::int64_t pendingMs = t.durationMs / 6;
  const std::int64_t finalAt = t.submittedMs + t.durationMs;
  // A cancellation at or past the end is ignored, and one later than nowMs does not count yet.
  const bool cancelled = t.cancelledMs != 0 && t.cancelledMs < finalAt && nowMs >= t.cancelledMs;
  const std::int64_t shownUntil = cancelled ? t.cancelledMs : nowMs;

  TaskProgress p;
  p.updatedMs = t.submittedMs;
  while (p.visibleLines < t.lineCount) {
    std::int64_t at = lineAt(t, pendingMs, p.visibleLines);
    if (at > shownUntil) break;
    p.updatedMs = at;
    ++p.visibleLines;
  }
  if (cancelled) {
    p.status = "CANCELLED";
  } else if (nowMs >= finalAt) {
    p.status = t.fails ? "FAILED" : "COMPLETED";
  } else if (nowMs >= t.submittedMs + pendingMs) {
    p.status = "RUNNING";
  } else {
    p.status = "PENDING";
  }
  return p;
}

bool isFinalStatus(const std::string& status) {
  return status == "COMPLETED" || status == "FAILED" || status == "CANCELLED";
}

}  // namespace quorvane::devserver
