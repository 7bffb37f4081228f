// A child for the process runner's tests on Windows. It reads its arguments the way nearly
// every Windows program does (the C runtime's wmain) and reports what it was given, in UTF-8 on
// its standard output:
//   echo_args args A B ...   each argument as "[A]" on a line of its own
//   echo_args cwd            the current directory
//   echo_args env            the environment block, one "NAME=value" a line, in its order
//   echo_args stdin          "read N" with the bytes read from standard input
//   echo_args stderr TEXT    TEXT on standard error
//   echo_args exit N         nothing; exits with status N
//   echo_args handle N       the file that the handle value N names, if it names one here
//   echo_args tree FILE      starts "echo_args sleep", writes that child's process ID to FILE
//                            and sleeps
//   echo_args sleep          sleeps 30 seconds
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

void write(DWORD which, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void print(const std::string& line) { write(STD_OUTPUT_HANDLE, line + "\n"); }

std::wstring ownPath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

int tree(const wchar_t* file) {
  std::wstring line = L"echo_args sleep";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(ownPath().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return 2;
  }
  const std::string pid = std::to_string(pi.dwProcessId);
  HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  CloseHandle(h);
  Sleep(30000);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      std::string line(1, '[');
      line.append(utf8(argv[i])).push_back(']');
      print(line);
    }
  } else if (mode == L"cwd") {
    std::wstring dir(32768, L'\0');
    dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
    print(utf8(dir));
  } else if (mode == L"env") {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) print(utf8(e));
    FreeEnvironmentStringsW(block);
  } else if (mode == L"stdin") {
    char buf[64];
    DWORD got = 0;
    const BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof(buf), &got, nullptr);
    print(ok ? "read " + std::to_string(got) : "no input");
  } else if (mode == L"stderr" && argc > 2) {
    write(STD_ERROR_HANDLE, utf8(argv[2]));
  } else if (mode == L"exit" && argc > 2) {
    return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  } else if (mode == L"handle" && argc > 2) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle value handed over as a number
    const auto h =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    std::wstring name(32768, L'\0');
    name.resize(GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), 0));
    print(name.empty() ? "none" : utf8(name));
  } else if (mode == L"tree" && argc > 2) {
    return tree(argv[2]);
  } else if (mode == L"sleep") {
    Sleep(30000);
  } else {
    return 100;
  }
  return 0;
}
