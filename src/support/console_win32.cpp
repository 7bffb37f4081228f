#include <windows.h>

#include <atomic>
#include <mutex>

#include "support/console.hpp"
#include "support/interrupt_win32.hpp"
#include "support/win32_text.hpp"

namespace quorvane::support {

namespace {

// Whether `h` is a console, with its mode in `mode`.
bool consoleMode(HANDLE h, DWORD& mode) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return consoleMode(h, mode);
}

void writeBytes(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 30));
    if (WriteFile(h, text.data(), chunk, &n, nullptr) == 0 || n == 0) return;
    text.remove_prefix(n);
  }
}

void writeWide(HANDLE h, std::wstring_view text) {
  while (!text.empty()) {
    // Pieces of a size every console host takes, never splitting a surrogate pair.
    std::size_t size = std::min<std::size_t>(text.size(), 8192);
    if (size < text.size() && IS_HIGH_SURROGATE(text[size - 1])) --size;
    DWORD n = 0;
    if (WriteConsoleW(h, text.data(), static_cast<DWORD>(size), &n, nullptr) == 0 || n == 0) {
      return;
    }
    text.remove_prefix(n);
  }
}

// One output stream of the process. Redirected to a file or a pipe it gets the bytes as they
// are, so that scripts see the same output on every system; a console gets the UTF-16 form of
// the UTF-8 text, which it shows whatever its code page.
class Stream {
 public:
  explicit Stream(DWORD which) : which_(which) {}

  void write(std::string_view text) {
    const std::scoped_lock lock(mutex_);
    const HANDLE h = GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    if (!isConsole(h)) {
      writeBytes(h, text);
      return;
    }
    writeWide(h, toWideInPieces(pending_, text));
  }

 private:
  DWORD which_;
  std::mutex mutex_;
  // The start of a UTF-8 sequence the last write to the console ended in.
  std::string pending_;
};

Stream gOut(STD_OUTPUT_HANDLE);
Stream gErr(STD_ERROR_HANDLE);

// Whether standard error, a console, draws the erase sequences of the status line: consoles of
// Windows 10 and later do once asked to. Where they cannot, no status line is drawn: its
// sequences would show as text.
bool errDrawsStatusLine() {
  static const bool draws = [] {
    const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!consoleMode(h, mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }();
  return draws;
}

// The console input mode saved while echo is off, restored on every way out, including a
// Ctrl-C or a console close whose second event ends the process at once.
HANDLE gEchoInput = nullptr;
DWORD gSavedMode = 0;
std::atomic<bool> gEchoOff{false};

void restoreEcho() {
  if (gEchoOff.exchange(false)) SetConsoleMode(gEchoInput, gSavedMode);
}

// Called before the interrupt's own handler (handlers run last added first), which it leaves
// to do the rest.
BOOL WINAPI restoreEchoOnEvent(DWORD /*event*/) {
  restoreEcho();
  return FALSE;
}

class EchoOff {
 public:
  EchoOff() {
    const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!consoleMode(h, mode)) return;
    gEchoInput = h;
    gSavedMode = mode;
    SetConsoleCtrlHandler(restoreEchoOnEvent, TRUE);
    gEchoOff = true;
    if (SetConsoleMode(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) == 0) {
      gEchoOff = false;
      SetConsoleCtrlHandler(restoreEchoOnEvent, FALSE);
      return;
    }
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    restoreEcho();
    SetConsoleCtrlHandler(restoreEchoOnEvent, FALSE);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// The line end typed without echo is not shown either; it is shown afterwards so that what
// follows starts on a line of its own, as a terminal does for a password prompt.
void showLineEnd() {
  const HANDLE h =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  writeWide(h, L"\r\n");
  CloseHandle(h);
}

constexpr wchar_t kEndOfInput = L'\x1a';  // Ctrl-Z, typed at the start of a line

}  // namespace

void StdConsole::out(std::string_view text) { gOut.write(text); }

void StdConsole::err(std::string_view text) { gErr.write(text); }

bool StdConsole::errIsTerminal() { return isConsole(GetStdHandle(STD_ERROR_HANDLE)); }

bool StdConsole::inIsTerminal() { return isConsole(GetStdHandle(STD_INPUT_HANDLE)); }

bool StdConsole::outIsTerminal() { return isConsole(GetStdHandle(STD_OUTPUT_HANDLE)); }

void StdConsole::errRaw(std::string_view text) {
  if (errDrawsStatusLine()) gErr.write(text);
}

std::optional<std::string> StdConsole::readLine() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const bool console = isConsole(in);
  for (;;) {
    if (std::optional<std::string> line; takeBuffered(line)) {
      // A console ends a typed line with "\r\n"; the line is the same as a terminal's.
      if (console && line && line->ends_with("\r\n")) line->erase(line->size() - 2, 1);
      return line;
    }
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
      eof_ = true;
      continue;
    }
    // An interrupt, before or during the read, ends the input: after Ctrl-C the user no longer
    // wants to answer.
    const win32::CancelReadOnInterrupt cancel;
    if (win32::processInterrupted()) {
      eof_ = true;
      continue;
    }
    if (console) {
      wchar_t wide[4096];
      DWORD n = 0;
      const BOOL ok = ReadConsoleW(in, wide, 4095, &n, nullptr);
      if (ok == 0 || n == 0) {
        // Ctrl-C aborts a console read; the handler records it on its own thread.
        if (GetLastError() == ERROR_OPERATION_ABORTED) {
          win32::processInterrupted(std::chrono::milliseconds(200));
        }
        eof_ = true;
        continue;
      }
      // The second half of a surrogate pair is already waiting.
      if (IS_HIGH_SURROGATE(wide[n - 1])) {
        DWORD more = 0;
        if (ReadConsoleW(in, wide + n, 1, &more, nullptr) != 0) n += more;
      }
      if (buffer_.empty() && wide[0] == kEndOfInput) {
        eof_ = true;
        continue;
      }
      buffer_.append(toUtf8(std::wstring_view(wide, n)));
    } else {
      char bytes[4096];
      DWORD n = 0;
      if (ReadFile(in, bytes, sizeof bytes, &n, nullptr) == 0 || n == 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(bytes, n);
    }
  }
}

std::optional<std::string> StdConsole::readSecretLine() {
  const EchoOff guard;
  auto line = readLine();
  if (guard.active() && line && line->ends_with('\n')) showLineEnd();
  return line;
}

}  // namespace quorvane::support
