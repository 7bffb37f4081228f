/*
 * Makes an Error from a Win32 code that the caller passes in. errnoOfWin32 decides the route: a
 * code with an errno value goes to Error::system, while 0 sends win32Error to the system's message
 * table for the text. Several codes can share one errno value, so the exact Win32 code is not
 * recoverable from that value.
 */
#include "support/win32_error.hpp"

#include <windows.h>

#include <cerrno>
#include <string>

#include "support/win32_text.hpp"

namespace quorvane::support {

int errnoOfWin32(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      // Zero marks a code without a counterpart; ERROR_SUCCESS ends up here too.
      return 0;
  }
}

Error win32Error(std::string_view op, std::string_view path, unsigned long code) {
  if (const int err = errnoOfWin32(code); err != 0) return Error::system(op, path, err);
  std::string msg(op);
  if (!path.empty()) {
    msg.push_back(' ');
    msg.append(path);
  }
  msg.append(": ");
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, which is
  // why a pointer to the pointer is passed under a cast. IGNORE_INSERTS leaves placeholders such
  // as %1 in place, as there are no arguments to fill them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When no message is found, n is 0 and the view is empty, which leads to the numeric wording
  // below.
  std::wstring_view reason(text != nullptr ? text : L"", n);
  // The system's texts end with a full stop and a line end, which a one-line message drops.
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' ||
                             reason.back() == L' ' || reason.back() == L'.')) {
    reason.remove_suffix(1);
  }
  if (reason.empty()) {
    msg.append("Windows error " + std::to_string(code));
  } else {
    msg.append(toUtf8(reason));
  }
  // `reason` is a view into this buffer, so it is released only after the text has been converted
  // and copied into msg.
  if (text != nullptr) LocalFree(text);
  return Error(std::move(msg));
}

}  // namespace quorvane::support
