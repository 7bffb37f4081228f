#pragma once

#include <string>
#include <string_view>

#include "support/env.hpp"

namespace quorvane::net {

// The proxy the system's settings give for a request to `host` over `scheme` ("http" or
// "https"): the entry "scheme=host:port" of the proxy list, else an entry without a scheme,
// which serves every scheme; other schemes' entries (socks, ftp) are not used. Empty, for a
// direct connection, when the list has none or the bypass list names the host: an entry there
// matches the whole host name without regard to case, `*` standing for any run of characters,
// and "<local>" matches every name without a dot.
std::string systemProxyFor(const support::SystemProxy& settings, std::string_view scheme,
                           std::string_view host);

}  // namespace quorvane::net
