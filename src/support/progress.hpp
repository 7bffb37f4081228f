#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.hpp"
#include "support/console.hpp"

namespace quorvane::support {

// The status line of a command's transfers on a terminal's standard error: files done of all
// files known so far, bytes moved of the bytes expected, the rate and the time left. It is
// drawn through errRaw() at most four times a second, never before a quarter of a second has
// passed, and erased before anything else is written to either stream and at finish(). As a
// Console it wraps the command's own console, so every line a command prints goes through it.
class ProgressLine final : public Console {
 public:
  ProgressLine(Console& inner, Clock& clock);
  ~ProgressLine() override;
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void out(std::string_view text) override;
  void err(std::string_view text) override;
  std::optional<std::string> readLine() override;
  std::optional<std::string> readSecretLine() override;
  bool errIsTerminal() override { return inner_.errIsTerminal(); }
  bool inIsTerminal() override { return inner_.inIsTerminal(); }
  bool outIsTerminal() override { return inner_.outIsTerminal(); }
  void errRaw(std::string_view text) override;

  // `n` more files are to be transferred.
  void addFiles(std::size_t n) { filesTotal_ += n; }
  // One more transfer started; one more file is done.
  void fileStarted() { ++filesStarted_; }
  void fileDone() { ++filesDone_; }
  // Redraws the line, if it is due, with `moved` bytes moved so far of `known` bytes expected
  // by the transfers started so far (files not started yet are estimated from their average).
  void update(std::uint64_t moved, std::uint64_t known);
  // Erases the line; nothing is drawn any more.
  void finish();

  // The text of the line for these figures, `elapsed` after the start (for tests).
  static std::string render(std::size_t filesDone, std::size_t filesTotal, std::uint64_t moved,
                            std::uint64_t total, std::chrono::milliseconds elapsed);

 private:
  void erase();

  Console& inner_;
  Clock& clock_;
  std::chrono::milliseconds start_;
  std::optional<std::chrono::milliseconds> lastDraw_;
  bool shown_ = false;
  bool finished_ = false;
  std::size_t filesTotal_ = 0, filesStarted_ = 0, filesDone_ = 0;
};

// A byte count for people: "512 B", "1.5 KiB", "23.0 MiB", "1.2 GiB".
std::string formatBytes(std::uint64_t n);

}  // namespace quorvane::support
