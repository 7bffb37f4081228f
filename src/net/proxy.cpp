#include "net/proxy.hpp"

#include <vector>

#include "support/text.hpp"

namespace quorvane::net {
namespace {

// The entries of a list separated by ';' or blanks, empty ones left out.
std::vector<std::string_view> listEntries(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = std::min(list.find_first_of("; \t\r\n", start), list.size());
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether `name` matches `pattern` in full, `*` standing for any run of characters; both lower
// case.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bypassed(std::string_view bypassList, const std::string& host) {
  for (std::string_view entry : listEntries(bypassList)) {
    const std::string pattern = support::asciiLower(entry);
    if (pattern == "<local>") {
      // A name without a dot; an IPv6 address has none either but is no local name.
      if (host.find_first_of(".:") == std::string::npos) return true;
    } else if (wildcardMatch(pattern, host)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string systemProxyFor(const support::SystemProxy& settings, std::string_view scheme,
                           std::string_view host) {
  std::string forScheme;
  std::string forAll;
  for (std::string_view entry : listEntries(settings.proxy)) {
    const std::size_t eq = entry.find('=');
    // "http://host:port" names a proxy, not a scheme: an '=' counts only before any "://".
    if (eq == std::string_view::npos || eq > entry.find("://")) {
      if (forAll.empty()) forAll = entry;
    } else if (forScheme.empty() && support::asciiLower(entry.substr(0, eq)) == scheme) {
      forScheme = entry.substr(eq + 1);
    }
  }
  std::string proxy = forScheme.empty() ? forAll : forScheme;
  if (proxy.empty() || bypassed(settings.bypass, support::asciiLower(host))) return {};
  return proxy;
}

}  // namespace quorvane::net
