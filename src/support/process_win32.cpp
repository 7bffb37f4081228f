#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/command_line.hpp"
#include "support/interrupt.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/win32_error.hpp"
#include "support/win32_text.hpp"

namespace quorvane::support {

namespace {

// What run() does once an interrupt is noted and the child is still running. A Ctrl-C or
// Ctrl-Break at the console reaches the child by itself, since it shares our console, and a
// child that heeds it ends within moments, tidying up as it sees fit. An interrupt that did
// not come from the console (a close or shutdown event, a test's flag) never reaches the
// child: Windows has no signal to pass on. Rather than wait forever on a child that nobody
// told to stop, the child and every process it started are ended after this grace, as a
// well-made Windows tool ends a build or a download the user gave up on. The grace is long
// enough for a child that did get the Ctrl-C to finish its own clean-up, and short enough to
// end within the 5 seconds that Windows leaves a process after its console window closed.
constexpr DWORD kInterruptGraceMs = 2000;
// How often the wait looks at the interrupt flag.
constexpr DWORD kWaitSliceMs = 50;
// The exit code of a process ended by Ctrl-C, used for the processes ended after the grace.
constexpr UINT kInterruptedExitCode = 0xC000013A;

// Owns a handle, closed on every way out.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// A name with a directory part ("bin\uv", "C:uv") is a path, used as it is.
bool hasDirectoryPart(std::string_view program) {
  return program.find_first_of("\\/:") != std::string_view::npos;
}

// "C:\dir" and "\\server\share": directories that do not depend on the current drive and
// directory.
bool isAbsoluteDir(std::string_view dir) {
  if (dir.size() >= 3 && dir[1] == ':' && isSeparator(dir[2])) return true;
  return dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1]);
}

// The entries of a search path: split at ";" outside quotation marks, the marks removed, as
// the system reads PATH ("C:\Program Files\x" may be written in quotation marks).
std::vector<std::string> splitSearchPath(std::string_view path) {
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  for (const char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(entry));
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  out.push_back(std::move(entry));
  return out;
}

// The extensions of PATHEXT, each with its leading dot; the system's default when it is unset.
std::vector<std::string> executableExtensions(const std::optional<std::string>& pathext) {
  std::vector<std::string> out;
  for (std::string ext : splitSearchPath(pathext.value_or(""))) {
    ext = trimSpace(ext);
    if (ext.empty()) continue;
    if (ext.front() != '.') ext.insert(ext.begin(), '.');
    out.push_back(std::move(ext));
  }
  if (out.empty()) out = {".COM", ".EXE", ".BAT", ".CMD"};
  return out;
}

bool isFile(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(toWide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Finds `program` in the directories of PATH, each tried with the extensions of PATHEXT in
// turn; a name that already has an extension is tried as it is first. Empty and relative
// entries are passed over, and so is the current directory, which Windows' own search looks
// at first: programs should not be picked up from wherever the user happens to stand.
std::optional<std::string> searchPath(const std::string& program, const Env& env) {
  std::vector<std::string> names;
  if (program.find('.') != std::string::npos) names.push_back(program);
  for (const auto& ext : executableExtensions(env.get("PATHEXT"))) names.push_back(program + ext);
  for (const auto& dir : splitSearchPath(env.get("PATH").value_or(""))) {
    if (!isAbsoluteDir(dir)) continue;
    const std::string prefix = isSeparator(dir.back()) ? dir : dir + "\\";
    for (const auto& name : names) {
      if (isFile(prefix + name)) return prefix + name;
    }
  }
  return std::nullopt;
}

bool isBatchFile(std::string_view path) {
  return endsWithAsciiFold(path, ".bat") || endsWithAsciiFold(path, ".cmd");
}

std::wstring withBackslashes(std::string_view path) {
  std::wstring wide = toWide(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

// The environment block of `entries` ("NAME=value"): UTF-16, each entry ended by a NUL and
// the block by one more, sorted by name without regard to case, as Windows keeps it.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::vector<std::wstring> vars;
  for (const auto& e : entries) {
    // A NUL would end the entry early; the system cannot hold such a value.
    if (e.find('\0') == std::string::npos) vars.push_back(toWide(e));
  }
  // The name ends at the first "=" after its first character: "=C:=C:\work" names "=C:".
  auto nameOf = [](const std::wstring& var) {
    return std::wstring_view(var).substr(0, var.find(L'=', 1));
  };
  std::stable_sort(vars.begin(), vars.end(), [&](const std::wstring& a, const std::wstring& b) {
    const auto na = nameOf(a);
    const auto nb = nameOf(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& var : vars) {
    block.append(var);
    block.push_back(L'\0');
  }
  if (vars.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A copy of our standard handle `which` that the child may inherit; none when we have none.
Result<Handle> inheritableStdHandle(DWORD which, const std::string& path) {
  const HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return fail(win32Error("fork/exec", path, GetLastError()));
  }
  return Handle(copy);
}

// The attribute list that limits what the child inherits to `handles`, so that no other
// handle of ours (a file being written, a socket) stays open in the child and its children.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritedHandles() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // Builds the list; false with the error in GetLastError().
  bool build() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    ready_ = true;
    return UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     static_cast<void*>(handles_.data()),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

}  // namespace

Result<void> SpawnRunner::run(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workDir, ChildStdout out) {
  if (interruptSignal() != 0) return fail(interruptedError());
  std::string path = program;
  if (!hasDirectoryPart(program)) {
    auto found = searchPath(program, env_);
    if (!found) return fail("exec: \"" + program + "\": executable file not found in %PATH%");
    path = *found;
  }
  // No file name holds a quotation mark, and the first word of a command line cannot.
  if (program.find('"') != std::string::npos) {
    return fail(win32Error("fork/exec", path, ERROR_INVALID_NAME));
  }

  // CreateProcessW reports a missing working directory like a missing program, so the
  // directory is checked here to name the right culprit.
  if (!workDir.empty()) {
    const DWORD attrs = GetFileAttributesW(withBackslashes(workDir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(win32Error("chdir", workDir, GetLastError()));
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return fail(win32Error("chdir", workDir, ERROR_DIRECTORY));
    }
  }

  // A batch file runs in cmd.exe, which reads its arguments by rules of its own; it is started
  // from the system's folder, never found through PATH or COMSPEC.
  std::wstring application = withBackslashes(path);
  std::string line;
  if (isBatchFile(path)) {
    auto batch = batchCommandLine(toUtf8(application), args);
    if (!batch) return fail(Error::wrap("fork/exec %s: %w", batch.error(), {path}));
    line = std::move(*batch);
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail(win32Error("fork/exec", path, GetLastError()));
    application = std::wstring(system, n) + L"\\cmd.exe";
  } else {
    for (const auto& arg : args) {
      if (arg.find('\0') != std::string::npos) {
        return fail(win32Error("fork/exec", path, ERROR_INVALID_PARAMETER));
      }
    }
    line = windowsCommandLine(program, args);
  }
  std::wstring commandLine = toWide(line);
  // The child sees the environment of our Env, not the process's own behind its back.
  std::wstring environment = environmentBlock(env_.entries());

  // The child reads nothing from us (NUL), writes its output to ours or to NUL, its errors to
  // ours; it inherits these handles and no others.
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr));
  if (!nul) return fail(win32Error("open", "NUL", GetLastError()));
  if (!SetHandleInformation(nul.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return fail(win32Error("fork/exec", path, GetLastError()));
  }
  Handle stdoutCopy;
  if (out == ChildStdout::Console) {
    TRY_ASSIGN(stdoutCopy, inheritableStdHandle(STD_OUTPUT_HANDLE, path));
  }
  TRY_ASSIGN(Handle stderrCopy, inheritableStdHandle(STD_ERROR_HANDLE, path));

  std::vector<HANDLE> inherited = {nul.get()};
  for (const Handle* h : {&stdoutCopy, &stderrCopy}) {
    if (*h) inherited.push_back(h->get());
  }
  InheritedHandles attributes(inherited);
  if (!attributes.build()) return fail(win32Error("fork/exec", path, GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out == ChildStdout::Discard ? nul.get() : stdoutCopy.get();
  si.StartupInfo.hStdError = stderrCopy.get();
  si.lpAttributeList = attributes.list();

  const std::wstring cwd = withBackslashes(workDir);
  PROCESS_INFORMATION pi{};
  // Started suspended, so that it is in its job before it can start children of its own.
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                      environment.data(), workDir.empty() ? nullptr : cwd.c_str(), &si.StartupInfo,
                      &pi)) {
    return fail(win32Error("fork/exec", path, GetLastError()));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // The job holds the child and what it starts, so that ending it after an interrupt leaves no
  // grandchild behind (uv runs Python). Without one (a system that refuses nested jobs), the
  // child alone is ended.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job && !AssignProcessToJobObject(job.get(), process.get())) job = Handle();
  auto endChild = [&] {
    if (!job || !TerminateJobObject(job.get(), kInterruptedExitCode)) {
      TerminateProcess(process.get(), kInterruptedExitCode);
    }
  };
  if (interruptSignal() != 0) {
    endChild();
  } else if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const DWORD err = GetLastError();
    endChild();
    WaitForSingleObject(process.get(), INFINITE);
    return fail(win32Error("fork/exec", path, err));
  }

  std::optional<std::chrono::steady_clock::time_point> endAfter;
  bool ended = false;
  for (;;) {
    const DWORD r =
        WaitForSingleObject(process.get(), interrupt_ != nullptr ? kWaitSliceMs : INFINITE);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_FAILED) return fail(win32Error("wait", path, GetLastError()));
    if (interruptSignal() == 0 || ended) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!endAfter) {
      endAfter = now + std::chrono::milliseconds(kInterruptGraceMs);
    } else if (now >= *endAfter) {
      endChild();
      ended = true;
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return fail(win32Error("wait", path, GetLastError()));
  }
  // However the child ended, the command it served was interrupted.
  if (interruptSignal() != 0) return fail(interruptedError());
  if (code == 0) return {};
  return fail("exit status " + std::to_string(code));
}

}  // namespace quorvane::support
