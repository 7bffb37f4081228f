#include "support/error.hpp"

#include <cstring>

namespace quorvane::support {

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
  msg.append(std::strerror(errnum));
  return Error(std::move(msg));
}

}  // namespace quorvane::support
