#include "support/error.hpp"

#include <cerrno>
#include <cstring>

namespace quorvane::support {

namespace {

// The text of an errno value. The C library of Windows words some reasons differently from
// glibc or lacks them ("Unknown error"); those are given glibc's words, so that a message reads
// the same on every system.
const char* reasonText(int errnum) {
#ifdef _WIN32
  switch (errnum) {
    case ENAMETOOLONG:
      return "File name too long";
    case ELOOP:
      return "Too many levels of symbolic links";
    case EIO:
      return "Input/output error";
    case EXDEV:
      return "Invalid cross-device link";
    case EROFS:
      return "Read-only file system";
    case ENOTEMPTY:
      return "Directory not empty";
    case EBUSY:
      return "Device or resource busy";
    default:
      break;
  }
#endif
  return std::strerror(errnum);
}

}  // namespace

Error Error::wrap(std::string_view format, const Error& cause,
                  std::initializer_list<std::string_view> args) {
  std::string msg;
  auto next = args.begin();
  bool inserted = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 'w') {
        msg.append(cause.message());
        inserted = true;
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && next != args.end()) {
        msg.append(*next++);
        ++i;
        continue;
      }
    }
    msg.push_back(format[i]);
  }
  if (!inserted) {
    msg.append(": ");
    msg.append(cause.message());
  }
  Error e(std::move(msg));
  e.cause_ = std::make_shared<const Error>(cause);
  e.exitStatus_ = cause.exitStatus_;
  e.mayPass_ = cause.mayPass_;
  e.httpStatus_ = cause.httpStatus_;
  e.hint_ = cause.hint_;
  return e;
}

// "op path: strerror text", worded like the system's own messages, which users search for and
// scripts match (docs/compatibility.md).
Error Error::system(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) {
    msg.push_back(' ');
    msg.append(path);
  }
  msg.append(": ");
  msg.append(reasonText(errnum));
  return Error(std::move(msg));
}

}  // namespace quorvane::support
