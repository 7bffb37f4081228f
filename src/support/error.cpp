#include "support/error.hpp"

#include <cstring>

namespace quorvane::support {

Error Error::wrap(std::string_view format, const Error& cause) {
  std::string msg;
  auto pos = format.find("%w");
  if (pos == std::string_view::npos) {
    msg.append(format);
    msg.append(": ");
    msg.append(cause.message());
  } else {
    msg.append(format.substr(0, pos));
    msg.append(cause.message());
    msg.append(format.substr(pos + 2));
  }
  Error e(std::move(msg));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::system(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) {
    msg.push_back(' ');
    msg.append(path);
  }
  msg.append(": ");
  msg.append(std::strerror(errnum));
  Error e(std::move(msg));
  e.errnum_ = errnum;
  return e;
}

int Error::errnum() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

}  // namespace quorvane::support
