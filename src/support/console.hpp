#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::support {

// Standard output, standard error and one buffered line reader on standard input, shared by
// every prompt of a process. Output is written out at once.
class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;
  virtual void err(std::string_view text) = 0;
  // Reads up to and including the next line feed, or up to the end of input. Returns nullopt
  // when nothing at all could be read (end of input or a read error).
  virtual std::optional<std::string> readLine() = 0;
  // As readLine(), without echoing what is typed when standard input is a terminal.
  virtual std::optional<std::string> readSecretLine() = 0;
  // Whether standard error is a terminal.
  virtual bool errIsTerminal() = 0;
  // Whether standard input is a terminal, where a person can answer a question.
  virtual bool inIsTerminal() = 0;
  // Whether standard output is a terminal (for colour).
  virtual bool outIsTerminal() = 0;
  // Writes `text` to standard error for a status line that is redrawn in place (carriage
  // returns and erase sequences); never part of what err() collects.
  virtual void errRaw(std::string_view text) = 0;
};

// The process's own standard streams.
class StdConsole final : public Console {
 public:
  void out(std::string_view text) override;
  void err(std::string_view text) override;
  std::optional<std::string> readLine() override;
  std::optional<std::string> readSecretLine() override;
  bool errIsTerminal() override;
  bool inIsTerminal() override;
  bool outIsTerminal() override;
  void errRaw(std::string_view text) override;

 private:
  // The next line already read, up to and including its line feed, or what is left once the
  // input ended: true with that line, or with nullopt at the end of input; false when more has
  // to be read first.
  bool takeBuffered(std::optional<std::string>& line) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return true;
    }
    if (!eof_) return false;
    line = buffer_.empty() ? std::nullopt : std::optional<std::string>(std::move(buffer_));
    buffer_.clear();
    return true;
  }
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace quorvane::support
