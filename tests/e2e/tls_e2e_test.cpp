// The built tool against the devserver behind nghttpx (TLS, HTTP/2 offered by ALPN) with a
// self-signed certificate, trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/devserver_process.hpp"
#include "testing/link_proxy.hpp"
#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tls_front_end.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// The devserver, nghttpx in front of it, and a link proxy (adding `oneWay` of delay each way)
// in front of nghttpx that counts the connections the tool opens. HOME's configuration points
// at the proxy.
class TlsPlatform {
 public:
  explicit TlsPlatform(std::chrono::milliseconds oneWay = {})
      : server_(QUORVANE_DEVSERVER_BINARY, dir_ / "data", dir_ / "server.log",
                {"--task-seconds", "0.2"}),
        front_(server_.port(), dir_.path()),
        proxy_({.targetPort = front_.port(), .delay = oneWay}) {
    key_ = devServerApiKey(QUORVANE_DEVSERVER_BINARY, dir_ / "data");
    dir_.write("home/.quorvane/config.json", "{\n  \"version\": \"1.0\",\n  \"server_url\": \"" +
                                                 proxy_.httpsUrl() + "\",\n  \"api_key\": \"" +
                                                 key_ + "\"\n}");
    fs::permissions(dir_ / "home/.quorvane/config.json",
                    fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }

  // Runs quorvane with `args` in `cwd` (relative to the test directory), trusting `certFile`
  // (the front end's certificate when empty), with the variables `more` added.
  ToolResult quorvane(std::vector<std::string> args, const std::string& cwd,
                      std::string certFile = {}, std::string input = {},
                      const std::map<std::string, std::string>& more = {}) const {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env{
        {"QUORVANE_NO_UPDATE_CHECK", "1"},
        {"SSL_CERT_FILE", certFile.empty() ? front_.certFile() : certFile},
        {"PATH", std::string(QUORVANE_TEST_BIN_DIR) + ":" + (path ? path : "")}};
    if (!transfers.empty()) env["QUORVANE_TRANSFERS"] = transfers;
    for (const auto& [name, value] : more) env[name] = value;
    return runTool({.args = std::move(args),
                    .cwd = dir_ / cwd,
                    .home = dir_ / "home",
                    .input = std::move(input),
                    .env = std::move(env)});
  }

  // QUORVANE_TRANSFERS for the commands run from now on; empty: not set.
  std::string transfers;

  // Stores a file on the devserver directly (plain HTTP, beside the front end).
  void store(const std::string& name, const std::string& content) const {
    httplib::Client http("127.0.0.1", server_.port());
    httplib::MultipartFormDataItems items{{"file", content, "f", "application/octet-stream"},
                                          {"filename", name, "", ""}};
    auto r = http.Post(
        "/storage/upload",
        {{"Authorization", "ApiKey " + key_}, {"X-Workspace-Id", server_.defaultWorkspace()}},
        items);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }

  const TempDir& dir() const { return dir_; }
  std::string certFile() const { return front_.certFile(); }
  const std::string& workspace() const { return server_.defaultWorkspace(); }
  LinkProxy& proxy() { return proxy_; }

 private:
  TempDir dir_;
  DevServerProcess server_;
  TlsFrontEnd front_;
  LinkProxy proxy_;
  std::string key_;
};

// init, push, pull and run over TLS: files go up and come back down whole, a task completes.
TEST(TlsE2eTest, InitPushPullAndRunWork) {
  TlsPlatform p;
  auto r = p.quorvane({"init", p.workspace(), "up"}, ".");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string big(3 << 20, 'x');
  p.dir().write("up/pycodes/big.py", big);
  p.dir().write("up/pycodes/pkg/a.py", "print('a')\n");
  p.dir().write("up/procs/tank.pr.m", "{}");
  r = p.quorvane({"push"}, "up");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "即将上传 3 个文件，删除 0 个文件。\n  上传: procs/tank.pr.m\n  上传: pycodes/big.py\n"
            "  上传: pycodes/pkg/a.py\npush 完成。\n");

  r = p.quorvane({"init", p.workspace(), "down"}, ".");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.dir().read("down/pycodes/big.py"), big);
  EXPECT_EQ(p.dir().read("down/pycodes/pkg/a.py"), "print('a')\n");
  EXPECT_EQ(p.dir().read("down/procs/tank.pr.m"), "{}");

  p.dir().write("up/pycodes/pkg/a.py", "print('a2')\n");
  ASSERT_EQ(p.quorvane({"push"}, "up").status, 0);
  r = p.quorvane({"pull"}, "down");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.dir().read("down/pycodes/pkg/a.py"), "print('a2')\n");

  p.store("/models/scenarios/s1.scen.m", "{}");
  r = p.quorvane({"run", "s1"}, "down");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("COMPLETED"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" 已完成。\n")) << r.out;
}

// With no certificate variable set, the tool trusts the first system bundle that exists, also
// where other distributions keep it; CURL_CA_BUNDLE names one as SSL_CERT_FILE does. The
// tool runs in a private mount namespace whose /etc/ssl is an empty directory holding the
// test's certificate under one name (root only: elsewhere the test is skipped).
TEST(TlsE2eTest, SystemBundlesOfOtherDistributionsAreTrusted) {
  if (runProgram("unshare", {.args = {"-m", "mount", "-t", "tmpfs", "tmpfs", "/mnt"}}).status !=
      0) {
    GTEST_SKIP() << "no private mount namespace here (unshare -m needs root)";
  }
  TlsPlatform p;
  struct Case {
    std::string bundle;  // where the certificate is put below the empty /etc/ssl
    std::string variable;
    bool trusted;
  } cases[] = {
      {"/etc/ssl/ca-bundle.pem", "", true},  // openSUSE
      {"/etc/ssl/cert.pem", "", true},       // Alpine
      {"", "CURL_CA_BUNDLE", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle + c.variable);
    std::string script = "mount -t tmpfs tmpfs /etc/ssl && ";
    if (!c.bundle.empty()) script += "cp \"$CERT\" " + c.bundle + " && ";
    script += "exec env -u SSL_CERT_FILE -u SSL_CERT_DIR -u CURL_CA_BUNDLE ";
    if (!c.variable.empty()) script += c.variable + "=\"$CERT\" ";
    script += "\"$TOOL\" config check";
    auto r = runProgram("unshare", {.args = {"-m", "sh", "-c", script},
                                    .cwd = p.dir().path(),
                                    .home = p.dir() / "home",
                                    .env = {{"CERT", p.certFile()},
                                            {"TOOL", QUORVANE_BINARY},
                                            {"QUORVANE_NO_UPDATE_CHECK", "1"}}});
    if (c.trusted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "服务器 " + p.proxy().httpsUrl() + " 可以访问，API Key 有效。\n");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("config 失败: 无法连接服务器 " + p.proxy().httpsUrl()))
          << r.err;
    }
  }
}

// A certificate that the trusted ones do not vouch for fails the command, naming the request
// and the certificate problem.
TEST(TlsE2eTest, CertificateThatDoesNotVerifyFailsClearly) {
  TlsPlatform p;
  TempDir other;
  makeSelfSignedCertificate(other.path());
  auto r = p.quorvane({"init", p.workspace(), "root"}, ".", other.path() + "/cert.pem");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "init 失败: Get \"" + p.proxy().httpsUrl() +
                       "/workspaces\": SSL certificate problem: self-signed certificate\n");
  EXPECT_FALSE(p.dir().exists("root/.quorvane/workspace_id.json"));
}

// QUORVANE_CA_BUNDLE adds a company CA beside the trusted store, for this tool alone: it
// vouches for the server where the store does not, the store still counts beside it, and a
// bundle that cannot be read fails the command naming the variable.
TEST(TlsE2eTest, CompanyCaBundleIsTrustedBesideTheStore) {
  TlsPlatform p;
  TempDir other;
  makeSelfSignedCertificate(other.path());
  const std::string listed = "  " + p.workspace() + "  default\n";
  struct Case {
    std::string name;
    std::string store;   // SSL_CERT_FILE
    std::string bundle;  // QUORVANE_CA_BUNDLE
    int status;
    std::string out, err;
  } cases[] = {
      {"the company CA vouches", other.path() + "/cert.pem", p.certFile(), 0, listed, ""},
      {"the store still counts", p.certFile(), other.path() + "/cert.pem", 0, listed, ""},
      {"neither vouches", other.path() + "/cert.pem", other.path() + "/cert.pem", 1, "",
       "workspaces 失败: Get \"" + p.proxy().httpsUrl() +
           "/workspaces\": SSL certificate problem: self-signed certificate\n"},
      {"unreadable bundle", p.certFile(), other.path() + "/none.pem", 1, "",
       "workspaces 失败: QUORVANE_CA_BUNDLE: open " + other.path() +
           "/none.pem: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.quorvane({"workspaces"}, ".", c.store, {}, {{"QUORVANE_CA_BUNDLE", c.bundle}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Every request of one command shares one TCP connection (HTTP/2 multiplexing), including
// the workspace lookup of init and the push that run makes before its task; only run's
// submission goes alone on a connection of its own, so that it is never sent twice.
TEST(TlsE2eTest, EachCommandUsesOneConnection) {
  TlsPlatform p;
  p.store("/models/scenarios/s1.scen.m", "{}");
  struct Step {
    std::vector<std::string> args;
    std::string cwd;
    std::string input;
  } steps[] = {
      {{"init", p.workspace(), "up"}, ".", ""},
      {{"push"}, "up", ""},
      {{"init", p.workspace(), "down"}, ".", ""},
      {{"pull"}, "down", ""},
      {{"run", "s1"}, "up", "y\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args[0]);
    if (s.args[0] == "push") {
      for (int i = 0; i < 40; ++i)
        p.dir().write("up/pycodes/f" + std::to_string(i) + ".py",
                      std::string(4096, static_cast<char>('a' + i % 26)));
    }
    if (s.args[0] == "run") p.dir().write("up/pycodes/f0.py", "changed\n");
    const int before = p.proxy().connections();
    auto r = p.quorvane(s.args, s.cwd, {}, s.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(p.proxy().connections() - before, s.args[0] == "run" ? 2 : 1);
    if (s.args[0] == "run") {
      EXPECT_NE(r.out.find("  上传: pycodes/f0.py\n"), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(p.dir().read("down/pycodes/f39.py"),
            std::string(4096, static_cast<char>('a' + 39 % 26)));
}

// 64 uploads in flight as streams of one HTTP/2 connection over a link of 50 ms round trip, so
// that flow control splits their bodies at any byte: every upload is stored whole, and init
// brings each file back byte for byte.
TEST(TlsE2eTest, SixtyFourStreamsCarryEveryUploadWhole) {
  TlsPlatform p(std::chrono::milliseconds(25));
  p.transfers = "64";
  ASSERT_EQ(p.quorvane({"init", p.workspace(), "up"}, ".").status, 0);
  constexpr int kFiles = 192;
  auto content = [](int i) {
    std::string s;
    for (int k = 0; s.size() < 4096; ++k) s += std::to_string(i) + ":" + std::to_string(k) + " ";
    return s;
  };
  for (int i = 0; i < kFiles; ++i) {
    p.dir().write("up/pycodes/d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".py",
                  content(i));
  }
  const int before = p.proxy().connections();
  auto r = p.quorvane({"push"}, "up");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.proxy().connections() - before, 1);
  r = p.quorvane({"init", p.workspace(), "down"}, ".");
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "pycodes/d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".py";
    ASSERT_EQ(p.dir().read("down/" + rel), content(i)) << rel;
  }
}

}  // namespace
}  // namespace quorvane::testing
