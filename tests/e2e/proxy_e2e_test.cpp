// The built tool behind a company's forward proxy: HTTP_PROXY and HTTPS_PROXY in either case,
// a proxy that wants a password (given in the proxy URL, and never printed), NO_PROXY, and a
// company CA (QUORVANE_CA_BUNDLE) for a server reached through a CONNECT tunnel. The proxy
// connects every request to the loopback server whatever host it names, so the names used
// here never need to resolve.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "testing/devserver_process.hpp"
#include "testing/http_proxy.hpp"
#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tls_front_end.hpp"

namespace quorvane::testing {
namespace {

constexpr const char* kPassword = "pw-s3cret";

// A name of this machine's hosts file that stands for 127.0.0.1 and that the tool does not
// take for loopback by its name (not localhost): a server name that is reached without any
// DNS query, through the proxy or, with NO_PROXY, directly. Empty when there is none.
std::string loopbackAlias() {
  auto hosts = support::readFile("/etc/hosts");
  if (!hosts) return {};
  std::istringstream in(*hosts);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(words >> address) || address != "127.0.0.1") continue;
    while (words >> name) {
      if (name != "localhost" && !name.ends_with(".localhost") &&
          name.find('.') == std::string::npos) {
        return name;
      }
    }
  }
  return {};
}

// The devserver, nghttpx in front of it with a certificate for "platform.test" (signed by
// nothing the system trusts: the company's own CA), and one proxy for each.
struct CompanyNetwork {
  TempDir dir;
  DevServerProcess server{
      QUORVANE_DEVSERVER_BINARY, dir / "data", dir / "server.log", {"--task-seconds", "0.2"}};
  std::string key = devServerApiKey(QUORVANE_DEVSERVER_BINARY, dir / "data");
  std::string frontDir = makeCertificate("front", "platform.test");
  // The system's trusted store here: a certificate of another name, which vouches for nothing.
  std::string storeFile = makeCertificate("store", "store.test") + "/cert.pem";
  TlsFrontEnd front{server.port(), frontDir};
  HttpProxy httpProxy{server.port(), std::string("alice:") + kPassword};
  HttpProxy tlsProxy{front.port(), std::string("alice:") + kPassword};

  // A self-signed certificate for `host` in the new directory `name` (cert.pem, key.pem).
  std::string makeCertificate(const std::string& name, const std::string& host) {
    const std::string d = dir / name;
    (void)support::makeDir(d, 0700);
    auto r = runProgram(
        "openssl",
        {.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", d + "/key.pem", "-out", d + "/cert.pem", "-days", "2",
                  "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host}});
    EXPECT_EQ(r.status, 0) << r.err;
    return d;
  }

  // `quorvane --verbose workspaces` against `serverUrl` with the variables `more`; the
  // system's store is a certificate that vouches for nothing here.
  ToolResult workspaces(const std::string& serverUrl,
                        const std::map<std::string, std::string>& more) const {
    std::map<std::string, std::string> env{{"QUORVANE_NO_UPDATE_CHECK", "1"},
                                           {"QUORVANE_SERVER_URL", serverUrl},
                                           {"QUORVANE_API_KEY", key},
                                           {"SSL_CERT_FILE", storeFile}};
    for (const auto& [name, value] : more) env[name] = value;
    return runTool({.args = {"--verbose", "workspaces"},
                    .cwd = dir.path(),
                    .home = dir.path(),
                    .env = std::move(env)});
  }
};

std::string proxyUrl(int port, const std::string& password) {
  return "http://alice:" + password + "@127.0.0.1:" + std::to_string(port);
}

TEST(ProxyE2eTest, RequestsGoThroughTheProxyWithItsPasswordWhichIsNeverShown) {
  CompanyNetwork n;
  const std::string listed = "  " + n.server.defaultWorkspace() + "  default\n";
  const std::string plain = "http://platform.test:" + std::to_string(n.server.port());
  const std::string tls = "https://platform.test:" + std::to_string(n.front.port());
  const int hp = n.httpProxy.port();
  const int tp = n.tlsProxy.port();
  struct Case {
    std::string name;
    std::string server;
    std::map<std::string, std::string> env;
    int status;
    std::string out;
    std::string errStart;               // what standard error starts with
    std::vector<std::string> requests;  // what the proxy saw
    HttpProxy* proxy;
  } cases[] = {
      {"HTTP_PROXY",
       plain,
       {{"HTTP_PROXY", proxyUrl(hp, kPassword)}},
       0,
       listed,
       "请求: GET " + plain + "/workspaces -> 200",
       {"GET " + plain + "/workspaces"},
       &n.httpProxy},
      {"http_proxy",
       plain,
       {{"http_proxy", proxyUrl(hp, kPassword)}},
       0,
       listed,
       "请求: GET " + plain + "/workspaces -> 200",
       {"GET " + plain + "/workspaces"},
       &n.httpProxy},
      {"HTTP_PROXY, wrong password",
       plain,
       {{"HTTP_PROXY", proxyUrl(hp, "wrong-pw")}},
       1,
       "",
       "请求: GET " + plain + "/workspaces -> 407",
       {"GET " + plain + "/workspaces 407"},
       &n.httpProxy},
      {"HTTPS_PROXY, company CA",
       tls,
       {{"HTTPS_PROXY", proxyUrl(tp, kPassword)}, {"QUORVANE_CA_BUNDLE", n.front.certFile()}},
       0,
       listed,
       "请求: GET " + tls + "/workspaces -> 200",
       {"CONNECT platform.test:" + std::to_string(n.front.port())},
       &n.tlsProxy},
      {"https_proxy, company CA",
       tls,
       {{"https_proxy", proxyUrl(tp, kPassword)}, {"QUORVANE_CA_BUNDLE", n.front.certFile()}},
       0,
       listed,
       "请求: GET " + tls + "/workspaces -> 200",
       {"CONNECT platform.test:" + std::to_string(n.front.port())},
       &n.tlsProxy},
      {"HTTPS_PROXY, no company CA",
       tls,
       {{"HTTPS_PROXY", proxyUrl(tp, kPassword)}},
       1,
       "",
       "请求: GET " + tls + "/workspaces -> 失败",
       {"CONNECT platform.test:" + std::to_string(n.front.port())},
       &n.tlsProxy},
      {"HTTPS_PROXY, wrong password",
       tls,
       {{"HTTPS_PROXY", proxyUrl(tp, "wrong-pw")}, {"QUORVANE_CA_BUNDLE", n.front.certFile()}},
       1,
       "",
       "请求: GET " + tls + "/workspaces -> 失败",
       {"CONNECT platform.test:" + std::to_string(n.front.port()) + " 407"},
       &n.tlsProxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.proxy->requests().size();
    auto r = n.workspaces(c.server, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    auto seen = c.proxy->requests();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(seen, c.requests);
    // The password goes to the proxy alone, and is shown nowhere, the trace included.
    EXPECT_EQ(r.out.find("pw"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("pw"), std::string::npos) << r.err;
  }
  // The server never saw the proxy's credentials.
  EXPECT_EQ(support::readFile(n.dir / "server.log").value_or("").find(kPassword),
            std::string::npos);
}

// NO_PROXY names the hosts reached directly: the same server name goes through the proxy
// without it and around the proxy with it.
TEST(ProxyE2eTest, NoProxyNamesTheHostsReachedDirectly) {
  const std::string alias = loopbackAlias();
  if (alias.empty()) GTEST_SKIP() << "no name for 127.0.0.1 but localhost in /etc/hosts";
  CompanyNetwork n;
  const std::string server = "http://" + alias + ":" + std::to_string(n.server.port());
  const std::string proxy = proxyUrl(n.httpProxy.port(), kPassword);
  struct Case {
    std::string noProxy;
    bool throughProxy;
  } cases[] = {{"", true},
               {"other.example", true},
               {alias, false},
               {"other.example," + alias, false},
               {"*", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("NO_PROXY=" + c.noProxy);
    for (const std::string variable : {"NO_PROXY", "no_proxy"}) {
      SCOPED_TRACE(variable);
      const auto before = n.httpProxy.requests().size();
      auto r = n.workspaces(server, {{"HTTP_PROXY", proxy}, {variable, c.noProxy}});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "  " + n.server.defaultWorkspace() + "  default\n");
      EXPECT_EQ(n.httpProxy.requests().size() - before, c.throughProxy ? 1U : 0U);
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
