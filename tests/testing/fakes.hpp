#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/clock.hpp"
#include "support/console.hpp"
#include "support/env.hpp"

namespace quorvane::testing {

// A clock whose sleep only advances its own time.
class FakeClock final : public support::Clock {
 public:
  explicit FakeClock(std::int64_t start = 1'700'000'000) : nowMs_(start * 1000) {}
  std::int64_t nowUnix() override { return nowMs_ / 1000; }
  void sleep(std::chrono::milliseconds d) override {
    nowMs_ += d.count();
    ++sleeps_;
  }
  // Runs `duringSleep` first, where a test may raise the interrupt as a signal would arrive
  // during the wait; an interrupt then ends the sleep before any time passes.
  bool sleepUnless(const std::atomic<int>* interrupt, std::chrono::milliseconds d) override {
    auto raised = [interrupt] {
      return interrupt != nullptr && interrupt->load(std::memory_order_relaxed) != 0;
    };
    if (!raised() && duringSleep) duringSleep(d);
    if (raised()) return false;
    sleep(d);
    return true;
  }
  std::chrono::milliseconds monotonic() override { return std::chrono::milliseconds(nowMs_); }
  int sleeps() const { return sleeps_; }
  // Called at the start of each interruptible sleep with its length; empty: nothing.
  std::function<void(std::chrono::milliseconds)> duringSleep;
  void set(std::int64_t unix) { nowMs_ = unix * 1000; }
  // Moves the time forward without a sleep.
  void advance(std::chrono::milliseconds d) { nowMs_ += d.count(); }

 private:
  std::int64_t nowMs_;
  int sleeps_ = 0;
};

// Captured output and scripted input, for tests.
class BufferConsole final : public support::Console {
 public:
  explicit BufferConsole(std::string input = {}) : input_(std::move(input)) {}
  void out(std::string_view text) override { out_ += text; }
  void err(std::string_view text) override { err_ += text; }
  std::optional<std::string> readLine() override;
  std::optional<std::string> readSecretLine() override { return readLine(); }
  bool errIsTerminal() override { return terminal_; }
  bool inIsTerminal() override { return inTerminal_; }
  bool outIsTerminal() override { return outTerminal_; }
  void errRaw(std::string_view text) override { raw_ += text; }

  const std::string& outText() const { return out_; }
  const std::string& errText() const { return err_; }
  // What errRaw() wrote.
  const std::string& rawErrText() const { return raw_; }
  // Makes errIsTerminal() answer `terminal`.
  void setErrTerminal(bool terminal) { terminal_ = terminal; }
  // Makes inIsTerminal() answer `terminal`.
  void setInTerminal(bool terminal) { inTerminal_ = terminal; }
  // Makes outIsTerminal() answer `terminal`.
  void setOutTerminal(bool terminal) { outTerminal_ = terminal; }
  // Called before each read; when it returns true, the read ends as one cut short by a
  // signal does, with nothing read (a test raises its interrupt there).
  std::function<bool()> cutRead;

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::string out_, err_, raw_;
  bool terminal_ = false;
  bool inTerminal_ = false;
  bool outTerminal_ = false;
};

// An environment of its own, set and unset per test.
class MapEnv final : public support::Env {
 public:
  explicit MapEnv(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
  std::optional<std::string> get(const std::string& name) const override;
  std::vector<std::string> entries() const override;
  void set(const std::string& name, std::string value) { vars_[name] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace quorvane::testing
