/*
 * Runs systemProxyFor over a table of proxy settings, bypass lists, schemes and hosts, and
 * compares the returned text with the proxy expected. Each row is a separate call with its own
 * settings, so rows share no state and their order does not matter.
 */
#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::net {
namespace {

TEST(SystemProxyTest, PicksTheSchemesProxyUnlessTheHostIsBypassed) {
  struct Case {
    std::string proxy, bypass, scheme, host;
    std::string want;  // empty: direct
  };
  const std::vector<Case> cases = {
      // One proxy for every scheme.
      {"proxy.corp:8080", "", "https", "api.example.com", "proxy.corp:8080"},
      {"proxy.corp:8080", "", "http", "api.example.com", "proxy.corp:8080"},
      {"http://proxy.corp:8080", "", "https", "api.example.com", "http://proxy.corp:8080"},
      // A list by scheme; other schemes' entries are not used, case is not minded.
      {"http=web:80;https=secure:443;ftp=files:21", "", "https", "h.example", "secure:443"},
      {"http=web:80;https=secure:443", "", "http", "h.example", "web:80"},
      {"HTTPS=secure:443 http=web:80", "", "https", "h.example", "secure:443"},
      {"http=web:80;socks=s:1080", "", "https", "h.example", ""},
      {"socks=s:1080", "", "http", "h.example", ""},
      {"https=http://user:pw@secure:443", "", "https", "h.example", "http://user:pw@secure:443"},
      // A scheme's own entry wins over one for every scheme, whichever comes first.
      {"all:3128;https=secure:443", "", "https", "h.example", "secure:443"},
      {"all:3128;https=secure:443", "", "http", "h.example", "all:3128"},
      {"", "", "https", "h.example", ""},
      {" ; ", "", "https", "h.example", ""},
      // The bypass list: whole names, `*` anywhere, "<local>" for names without a dot.
      {"p:1", "*.corp.example;intranet", "https", "git.corp.example", ""},
      {"p:1", "*.corp.example;intranet", "https", "corp.example", "p:1"},
      {"p:1", "*.corp.example;intranet", "https", "intranet", ""},
      {"p:1", "*.corp.example;intranet", "https", "intranet.example", "p:1"},
      {"p:1", "*.CORP.example", "https", "Git.Corp.Example", ""},
      {"p:1", "10.*", "https", "10.1.2.3", ""},
      {"p:1", "10.*", "https", "110.1.2.3", "p:1"},
      {"p:1", "api*.example.com", "https", "api-eu.example.com", ""},
      {"p:1", "a*b*c", "https", "axxbyyc", ""},
      {"p:1", "a*b*c", "https", "axxbyy", "p:1"},
      {"p:1", "*", "https", "anything.example", ""},
      {"p:1", "<local>", "https", "buildbox", ""},
      {"p:1", "<local>", "https", "buildbox.lan", "p:1"},
      {"p:1", "<local>", "https", "fd00::1", "p:1"},
      {"p:1", "a.example b.example\tc.example", "https", "c.example", ""},
      {"p:1", ";;", "https", "h.example", "p:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " | " + c.bypass + " | " + c.scheme + "://" + c.host);
    EXPECT_EQ(systemProxyFor({.proxy = c.proxy, .bypass = c.bypass}, c.scheme, c.host), c.want);
  }
}

}  // namespace
}  // namespace quorvane::net
