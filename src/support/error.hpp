#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::support {

// The exit statuses of the tool, one table for every command. 1 means "failed", or "something
// to do" for the commands that report that by their status; scripts tell the others apart.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// push (and run's push) sent nothing: the platform changed files since the last sync.
inline constexpr int kExitPushConflict = 3;
// push sent nothing: it would delete more than its limit allows.
inline constexpr int kExitDeleteLimit = 4;
// pull and init did all they could, but skipped entries this system cannot place (a name it
// cannot hold, a case clash, a link on the way): nothing the user can fix by running again.
inline constexpr int kExitSkipped = 5;
// run and watch: the task was cancelled on the platform.
inline constexpr int kExitTaskCancelled = 6;
// run and watch: the platform reported a status the tool does not know.
inline constexpr int kExitTaskUnknown = 7;
// run and watch: the platform could not be reached for longer than the follow's patience; the
// task may still be running.
inline constexpr int kExitLostContact = 8;
// status --exit-code and diff --exit-code: the command itself failed (1 is "something
// differs" there).
inline constexpr int kExitCheckFailed = 128;

// An error value: a rendered message and, when it was made by wrapping another error,
// that error as its cause. Callers print message() only; the chain is for code and tests.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Builds an error from the literal `format`: each "%s" takes the next of `args` (inserted as
  // they are, never scanned for placeholders) and "%w" the cause's message; the cause is kept.
  // A format without "%w" gets ": " and the cause's message appended.
  static Error wrap(std::string_view format, const Error& cause,
                    std::initializer_list<std::string_view> args = {});

  // A system call failure in the form "op path: reason", e.g. "open /x/y: No such file or
  // directory". `errnum` is an errno value.
  static Error system(std::string_view op, std::string_view path, int errnum);

  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The exit status the process ends with when this error ends the command: kExitFailure
  // unless set; an error made by wrapping another keeps the status of its cause.
  int exitStatus() const { return exitStatus_; }
  Error&& withExitStatus(int status) && {
    exitStatus_ = status;
    return std::move(*this);
  }

  // Whether the failure may pass when the same request is sent again later: the connection
  // was refused, reset or cut off, a time limit ran out, or the platform answered 408, 429 or
  // a 5xx status. An error made by wrapping another keeps this mark of its cause.
  bool mayPass() const { return mayPass_; }
  Error&& markMayPass() && {
    mayPass_ = true;
    return std::move(*this);
  }
  void markMayPass() & { mayPass_ = true; }

  // The HTTP status of the platform's answer this failure reports, or 0 when it reports none.
  // An error made by wrapping another keeps its cause's status.
  int httpStatus() const { return httpStatus_; }
  void setHttpStatus(int status) & { httpStatus_ = status; }

  // What the user can do about this failure: a line printed on standard error after the
  // failure line, or empty. An error made by wrapping another keeps its cause's hint.
  const std::string& hint() const { return hint_; }
  void setHint(std::string hint) & { hint_ = std::move(hint); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int exitStatus_ = kExitFailure;
  bool mayPass_ = false;
  int httpStatus_ = 0;
  std::string hint_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns a Result.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace quorvane::support

// Passing an error on. TRY(expr) returns the error of the Result `expr` from the enclosing
// function; TRY_ASSIGN(lhs, expr) does the same and otherwise moves the value into `lhs`, which
// may declare a variable: TRY_ASSIGN(auto cfg, loadConfig(ctx));
#define QUORVANE_TRY_CONCAT2(a, b) a##b
#define QUORVANE_TRY_CONCAT(a, b) QUORVANE_TRY_CONCAT2(a, b)
#define QUORVANE_TRY_TMP QUORVANE_TRY_CONCAT(tryResult_, __LINE__)

#define TRY(expr)                                                           \
  do {                                                                      \
    auto&& tryResult_ = (expr);                                             \
    if (!tryResult_) return std::unexpected(std::move(tryResult_).error()); \
  } while (false)

#define TRY_ASSIGN(lhs, expr)                                                         \
  auto QUORVANE_TRY_TMP = (expr);                                                     \
  if (!QUORVANE_TRY_TMP) return std::unexpected(std::move(QUORVANE_TRY_TMP).error()); \
  lhs = std::move(*QUORVANE_TRY_TMP) /* NOLINT(bugprone-macro-parentheses): a declaration */
