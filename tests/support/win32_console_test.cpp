// Windows only: the Windows console.
#ifdef _WIN32

// Windows only: the process's standard streams on a console, a pipe and a file.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/console.hpp"
#include "support/win32_text.hpp"

namespace quorvane::support {
namespace {

// Puts `h` in place of one standard handle for the life of the object.
class StdHandleSwap {
 public:
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which, h);
  }
  ~StdHandleSwap() { SetStdHandle(which_, saved_); }
  StdHandleSwap(const StdHandleSwap&) = delete;
  StdHandleSwap& operator=(const StdHandleSwap&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() { EXPECT_NE(CreatePipe(&read, &write, nullptr, 1 << 16), 0); }
  ~Pipe() {
    closeWrite();
    CloseHandle(read);
  }
  void closeWrite() {
    if (write != nullptr) CloseHandle(write);
    write = nullptr;
  }
  std::string drain() {
    closeWrite();
    std::string all;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read, buf, sizeof buf, &n, nullptr) != 0 && n > 0) all.append(buf, n);
    return all;
  }
};

TEST(Win32TextTest, PiecesSplitInsideACharacterAreJoined) {
  struct Case {
    std::vector<std::string> pieces;
    std::wstring wide;    // all the pieces' UTF-16
    std::string pending;  // what is left after the last piece
  };
  const std::vector<Case> cases = {
      {{"ab", "c\n"}, L"abc\n", ""},
      {{"\xe6", "\x95\xb0"}, L"\u6570", ""},                // 数, split after its lead byte
      {{"x\xe6\x95", "\xb0y"}, L"x\u6570y", ""},            // ... and inside its tail
      {{"\xf0\x9f", "\x98", "\x80"}, L"\xd83d\xde00", ""},  // outside the BMP, in three
      {{"a\xe6\x95"}, L"a", "\xe6\x95"},                    // incomplete at the end: held
      {{"\x80\x80"}, L"\xfffd\xfffd", ""},                  // stray continuation bytes
      {{"\xff"}, L"\xfffd", ""},                            // never valid: not held
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pieces));
    std::string pending;
    std::wstring wide;
    for (const auto& p : c.pieces) wide += toWideInPieces(pending, p);
    EXPECT_EQ(wide, c.wide);
    EXPECT_EQ(pending, c.pending);
  }
}

// Redirected output is the program's bytes, unchanged: no code page conversion, no "\r\n" for
// "\n", a character split across two writes left whole.
TEST(StdConsoleWin32Test, RedirectedOutputKeepsTheBytes) {
  const std::vector<std::string> pieces = {"同步 a.py\n", "\xe6", "\x95\xb0\xe6\x8d", "\xae\n",
                                           "bad \xff\xfe\n"};
  std::string all;
  for (const auto& p : pieces) all += p;
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    Pipe pipe;
    {
      const StdHandleSwap swap(which, pipe.write);
      StdConsole con;
      for (const auto& p : pieces) {
        if (which == STD_OUTPUT_HANDLE)
          con.out(p);
        else
          con.err(p);
      }
      EXPECT_FALSE(con.errIsTerminal() && which == STD_ERROR_HANDLE);
    }
    EXPECT_EQ(pipe.drain(), all);
  }
}

// Lines read from a pipe or a file are its bytes, "\r\n" included, as on every system.
TEST(StdConsoleWin32Test, ReadsLinesFromAPipeAsTheyAre) {
  Pipe pipe;
  const std::string input = "https://example.test\r\nkey\n数据\nlast";
  DWORD n = 0;
  ASSERT_NE(WriteFile(pipe.write, input.data(), static_cast<DWORD>(input.size()), &n, nullptr), 0);
  pipe.closeWrite();
  const StdHandleSwap swap(STD_INPUT_HANDLE, pipe.read);
  StdConsole con;
  EXPECT_EQ(con.readLine(), "https://example.test\r\n");
  EXPECT_EQ(con.readSecretLine(), "key\n");
  EXPECT_EQ(con.readLine(), "数据\n");
  EXPECT_EQ(con.readLine(), "last");
  EXPECT_EQ(con.readLine(), std::nullopt);
}

// The tests below need a console: under wine only when it runs in a terminal (ctest runs them
// under script(1) with QUORVANE_TEST_CONSOLE set); elsewhere they are skipped.
class StdConsoleOnConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
    in_ = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (out_ == INVALID_HANDLE_VALUE || in_ == INVALID_HANDLE_VALUE ||
        GetConsoleMode(out_, &mode) == 0 || GetConsoleMode(in_, &inMode_) == 0) {
      // Run under a terminal on purpose, the tests must not be skipped.
      if (std::getenv("QUORVANE_TEST_CONSOLE") != nullptr) FAIL() << "no console";
      GTEST_SKIP() << "no console";
    }
    FlushConsoleInputBuffer(in_);
    swaps_.emplace_back(std::make_unique<StdHandleSwap>(STD_OUTPUT_HANDLE, out_));
    swaps_.emplace_back(std::make_unique<StdHandleSwap>(STD_ERROR_HANDLE, out_));
    swaps_.emplace_back(std::make_unique<StdHandleSwap>(STD_INPUT_HANDLE, in_));
    newLine();
  }
  void TearDown() override {
    swaps_.clear();
    if (out_ != INVALID_HANDLE_VALUE) CloseHandle(out_);
    if (in_ != INVALID_HANDLE_VALUE) CloseHandle(in_);
  }

  void newLine() {
    DWORD n = 0;
    WriteConsoleW(out_, L"\r\n", 2, &n, nullptr);
  }
  COORD cursor() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(out_, &info);
    return info.dwCursorPosition;
  }
  // The `width` characters on the screen from `at` on.
  std::wstring row(COORD at, DWORD width) {
    std::wstring text(width, L'\0');
    DWORD n = 0;
    ReadConsoleOutputCharacterW(out_, text.data(), width, at, &n);
    text.resize(n);
    return text;
  }
  // Queues `text` as typed keys.
  void type(std::wstring_view text) {
    std::vector<INPUT_RECORD> keys;
    for (const wchar_t c : text) {
      for (const BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD r{};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
        r.Event.KeyEvent.uChar.UnicodeChar = c;
        keys.push_back(r);
      }
    }
    DWORD n = 0;
    ASSERT_NE(WriteConsoleInputW(in_, keys.data(), static_cast<DWORD>(keys.size()), &n), 0);
  }

  HANDLE out_ = INVALID_HANDLE_VALUE;
  HANDLE in_ = INVALID_HANDLE_VALUE;
  DWORD inMode_ = 0;
  std::vector<std::unique_ptr<StdHandleSwap>> swaps_;
};

// The console shows the characters, whatever its code page, also when one is split between
// two writes. (Characters outside the BMP are left to the pure test above: wine's console
// stores them as replacement characters.)
TEST_F(StdConsoleOnConsoleTest, ShowsUtf8Text) {
  StdConsole con;
  EXPECT_TRUE(con.errIsTerminal());
  const COORD at = cursor();
  con.out("a 同步 \xe6");
  con.out("\x95\xb0\xe6\x8d");
  con.out("\xae");
  con.err("!");
  EXPECT_EQ(row(at, 8), L"a \u540c\u6b65 \u6570\u636e!");
  newLine();
}

// A typed line is read as UTF-8 ending in "\n"; Ctrl-Z at the start of a line ends the input.
TEST_F(StdConsoleOnConsoleTest, ReadsTypedLines) {
  StdConsole con;
  type(L"ab \u6570\u636e\r");
  EXPECT_EQ(con.readLine(), "ab 数据\n");
  type(L"\x1a\r");
  EXPECT_EQ(con.readLine(), std::nullopt);
  newLine();
}

// A secret is not shown while typed, the console's mode is as before afterwards, and what
// follows starts on a new line.
TEST_F(StdConsoleOnConsoleTest, SecretIsNotEchoed) {
  StdConsole con;
  const COORD at = cursor();
  con.out("key: ");
  type(L"s3cr3t\r");
  EXPECT_EQ(con.readSecretLine(), "s3cr3t\n");
  EXPECT_EQ(row(at, 11), L"key:       ");
  EXPECT_EQ(cursor().X, 0);
  DWORD mode = 0;
  GetConsoleMode(in_, &mode);
  EXPECT_EQ(mode, inMode_);
}

}  // namespace
}  // namespace quorvane::support

#endif  // _WIN32
