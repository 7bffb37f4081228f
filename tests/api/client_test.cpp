#include "api/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <thread>

#include "api/storage.hpp"
#include "api/tasks.hpp"
#include "support/fs.hpp"
#include "testing/fake_platform.hpp"
#include "testing/fakes.hpp"
#include "testing/init_pull_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::api {
namespace {

using testing::Answer;
using testing::FakePlatform;
using testing::RawHttpServer;
using testing::Route;
using namespace std::chrono_literals;

config::Config cfgFor(std::string server, std::string key = "test-key") {
  config::Config c;
  c.ServerURL = std::move(server);
  c.APIKey = std::move(key);
  return c;
}

// The environment of the clients below: no proxies, the system's certificates.
const testing::MapEnv kNoEnv;

// A client with the platform's 30-second limits.
support::Result<ApiClient> testClient(const config::Config& cfg, const std::string& workspace,
                                      net::HttpOptions options = {}) {
  if (options.connectTimeout.count() == 0) options.connectTimeout = 30s;
  if (options.stallTimeout.count() == 0) options.stallTimeout = 30s;
  return newAPIClient(cfg, workspace, std::move(options), kNoEnv);
}

// A client whose waits between retries take no time.
support::Result<ApiClient> quickClient(const config::Config& cfg, const std::string& workspace,
                                       std::chrono::milliseconds timeout = 30s) {
  net::HttpOptions options;
  options.connectTimeout = timeout;
  options.stallTimeout = timeout;
  options.sleep = [](std::chrono::milliseconds) {};
  return testClient(cfg, workspace, std::move(options));
}

std::string errorOf(const support::Result<void>& r) { return r ? "ok" : r.error().message(); }
template <class T>
std::string errorOf(const support::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(ApiClientTest, ConstructionChecksInOrder) {
  struct Case {
    std::string server, key, want;
  } cases[] = {
      {"", "", "server_url 未配置"},
      {"", "k", "server_url 未配置"},
      {"http://a b", "", "api_key 未配置"},
      {"http://a b", "k", "parse \"http://a b\": invalid character \" \" in host name"},
      {"http://u:pw@a b/", "k",
       "parse \"http://u:xxxxx@a b/\": invalid character \" \" in host name"},
      {"example.com", "k", "ok"},
      {" http://h ", "k", "parse \" http://h \": invalid character \" \" in path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + "|" + c.key);
    EXPECT_EQ(errorOf(testClient(cfgFor(c.server, c.key), "ws")), c.want);
  }
}

TEST(ApiClientTest, RequestUrlTable) {
  struct Case {
    std::string server, p;
    net::Query query;
    std::string want;
  } cases[] = {
      {"http://h:1/api?x=1#frag", "/storage/list", {}, "http://h:1/storage/list"},
      {"http://h:1/api/", "storage/list", {}, "http://h:1/storage/list"},
      {"http://h:1", "", {}, "http://h:1/"},
      {"http://user:pw@h/", "/a", {}, "http://h/a"},
      {"https://h", "/a/./b/../c", {}, "https://h/a/c"},
      {"https://h", "/../../x/..", {}, "https://h/"},
      {"https://h", "/task//logs", {}, "https://h/task//logs"},
      {"https://h", "/task/.", {}, "https://h/task/"},
      {"http://h",
       "/storage/list",
       {{"prefix", {"/models/pycodes/"}}},
       "http://h/storage/list?prefix=%2Fmodels%2Fpycodes%2F"},
      {"http://h", "/l", {{"b", {"2"}}, {"a", {"x y", "&"}}}, "http://h/l?a=x+y&a=%26&b=2"},
      {"example.com/base", "/storage/list", {}, "/storage/list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.p);
    auto client = testClient(cfgFor(c.server), "");
    ASSERT_TRUE(client);
    auto req = client->newRequest("GET", c.p, c.query);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->http.url, c.want);
  }
}

TEST(ApiClientTest, RequestsThatCannotBeBuilt) {
  auto client = testClient(cfgFor("http://h"), "");
  EXPECT_EQ(errorOf(client->newRequest("GE T", "/")), "net/http: invalid method \"GE T\"");
  auto badKey = testClient(cfgFor("http://h", "key\r\nX-Evil: 1"), "ws");
  EXPECT_EQ(errorOf(badKey->newRequest("GET", "/")),
            "net/http: invalid header field value for \"Authorization\"");
  auto badWorkspace = testClient(cfgFor("http://h"), "ws\nX-Evil: 1");
  EXPECT_EQ(errorOf(badWorkspace->newRequest("GET", "/")),
            "net/http: invalid header field value for \"X-Workspace-Id\"");
  auto fine = testClient(cfgFor("http://h", "k\tey é"), "ws é");
  EXPECT_EQ(errorOf(fine->newRequest("GET", "/")), "ok");
}

TEST(ApiClientTest, HeadersAndServerUrlParts) {
  FakePlatform fake;
  std::string hostPort = fake.url().substr(7);
  struct Case {
    std::string server, workspace, wantWorkspaceHeader;
  } cases[] = {
      {"http://" + hostPort, "", "<absent>"},
      {"http://someone:pw@" + hostPort + "/api/v2?x=1#f", "ws 1/é", "ws 1/é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto client = testClient(cfgFor(c.server), c.workspace);
    ASSERT_TRUE(client);
    ASSERT_EQ(errorOf(getWorkspaceByID(*client, "w")), "未找到指定的 Workspace: w");
    auto reqs = fake.requests();
    ASSERT_FALSE(reqs.empty());
    const auto& r = reqs.back();
    EXPECT_EQ(r.target, "/workspaces");
    EXPECT_EQ(r.header("Authorization"), "ApiKey test-key");
    EXPECT_EQ(r.header("X-Workspace-Id"), c.wantWorkspaceHeader);
  }
}

TEST(ApiClientTest, StatusFailures) {
#ifdef _WIN32
  // Under wine the test server's stop can wait forever on a connection of this table (it hung
  // the whole Windows run in CI); the table runs on Linux, and the answers it checks are built
  // by code that is the same on every system.
  GTEST_SKIP() << "the test server's stop can hang under wine";
#endif
  struct Case {
    std::string name;
    Answer answer;
    std::function<std::string(ApiClient&)> call;
    std::string want;
  } cases[] = {
      {"404 empty", Answer::text(404, ""),
       [](ApiClient& c) { return errorOf(downloadByFileName(c, "/models/pycodes/a.py")); },
       "GET /storage/download 失败: HTTP 404: "},
      {"trimmed body", Answer::text(500, "\n\n  line 1\n line 2 \t\n\n"),
       [](ApiClient& c) { return errorOf(deleteFile(c, "/x")); },
       "POST /storage/delete 失败: HTTP 500: line 1\n line 2"},
      {"Unicode white space trimmed", Answer::text(500, "\u3000服务器错误\u00a0\n"),
       [](ApiClient& c) { return errorOf(deleteFile(c, "/x")); },
       "POST /storage/delete 失败: HTTP 500: 服务器错误"},
      {"body cut off: what arrived counts",
       Answer{502, "bad gateway: upstream", {}, {}, Answer::Mode::CutOff},
       [](ApiClient& c) { return errorOf(listObjects(c, kPycodesPrefix)); },
       "GET /storage/list 失败: HTTP 502: bad gatewa"},
      {"304 fails", Answer::text(304, ""),
       [](ApiClient& c) { return errorOf(listObjects(c, kPycodesPrefix)); },
       "GET /storage/list 失败: HTTP 304: "},
      {"204 passes, then the decoder fails", Answer::text(204, ""),
       [](ApiClient& c) { return errorOf(listObjects(c, kPycodesPrefix)); },
       "json: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"decoded path", Answer::text(404, "no such task"),
       [](ApiClient& c) { return errorOf(getTask(c, "a b/中")); },
       "GET /task/a b/中 失败: HTTP 404: no such task"},
      {"key echoed by the server", Answer::text(401, "bad key test-key"),
       [](ApiClient& c) { return errorOf(getTaskLog(c, "t")); },
       "GET /task/t/logs 失败: HTTP 401: bad key xxxxx"},
      // A long body is cut at 4 KiB after trimming, never inside a character.
      {"4 KiB body shown whole", Answer::text(500, "\n" + std::string(4096, 'x') + "\n"),
       [](ApiClient& c) { return errorOf(deleteFile(c, "/x")); },
       "POST /storage/delete 失败: HTTP 500: " + std::string(4096, 'x')},
      {"longer body cut", Answer::text(500, "  " + std::string(5 << 20, 'y')),
       [](ApiClient& c) { return errorOf(deleteFile(c, "/x")); },
       "POST /storage/delete 失败: HTTP 500: " + std::string(4096, 'y') + "…"},
      {"cut at a character", Answer::text(500, std::string(4095, 'z') + "错误"),
       [](ApiClient& c) { return errorOf(deleteFile(c, "/x")); },
       "POST /storage/delete 失败: HTTP 500: " + std::string(4095, 'z') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const testing::WireRequest&) { return c.answer; });
    auto client = quickClient(cfgFor(server.url()), "ws");
    ASSERT_TRUE(client);
    EXPECT_EQ(c.call(*client), c.want);
  }
}

TEST(ApiClientTest, UnusableSchemeFailsAtRequestTime) {
  struct Case {
    std::string server, want;
  } cases[] = {
      {"example.com",
       "Get \"/storage/list?prefix=%2Fmodels%2Fpycodes%2F\": unsupported protocol scheme \"\""},
      {"localhost:8700",
       "Get \"localhost:/storage/list?prefix=%2Fmodels%2Fpycodes%2F\": unsupported protocol "
       "scheme \"localhost\""},
      {"ftp://127.0.0.1:1",
       "Get \"ftp://127.0.0.1:1/storage/list?prefix=%2Fmodels%2Fpycodes%2F\": unsupported "
       "protocol scheme \"ftp\""},
      {"http:relative",
       "Get \"http:/storage/list?prefix=%2Fmodels%2Fpycodes%2F\": no Host in "
       "request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto client = testClient(cfgFor(c.server), "ws");
    ASSERT_TRUE(client);
    EXPECT_EQ(errorOf(listObjects(*client, kPycodesPrefix)), c.want);
  }
}

TEST(ApiClientTest, HostileAnswersFailCleanly) {
  const std::string listUrl = "/storage/list?prefix=%2Fmodels%2Fpycodes%2F";
  Answer cut = Answer::json(R"({"items":[{"id":"1","fileName":"/models/pycodes/a.py"}]})");
  cut.mode = Answer::Mode::CutOff;
  Answer silent;
  silent.mode = Answer::Mode::Silent;
  Answer slow = Answer::json("{}");
  slow.delay = 5s;
  struct Case {
    std::string name;
    Answer answer;
    std::string want;  // "URL" stands for the request URL
  } cases[] = {
      {"empty body", Answer::json(""),
       "json: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"not JSON", Answer::text(200, "<html>oops</html>"),
       "json: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '<'"},
      {"nested 100000 deep", Answer::json(std::string(100000, '[') + std::string(100000, ']')),
       "json: exceeded max depth"},
      {"cut off", cut, "Get \"URL\": transfer closed with 28 bytes remaining to read"},
      {"never answers", silent, "Get \"URL\": request timed out: no data moved for 300 ms"},
      {"answers too late", slow, "Get \"URL\": request timed out: no data moved for 300 ms"},
      {"redirect loop", Answer::redirect(listUrl), "Get \"URL\": Maximum (10) redirects followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const testing::WireRequest&) { return c.answer; });
    auto client = quickClient(cfgFor(server.url()), "ws", 300ms);
    ASSERT_TRUE(client);
    std::string want = c.want;
    if (auto pos = want.find("URL"); pos != std::string::npos) {
      want.replace(pos, 3, server.url() + listUrl);
    }
    EXPECT_EQ(errorOf(listObjects(*client, kPycodesPrefix)), want);
  }
}

TEST(ApiClientTest, HugeListingIsRead) {
  // 100 MiB: about 10,000 entries with names of about 10 KiB.
  const std::string name = "/models/pycodes/" + std::string(10 * 1024 - 60, 'n') + ".py";
  std::string body;
  body.reserve((100u << 20) + (64u << 10));
  body = R"({"items":[)";
  int count = 0;
  for (; body.size() < (100u << 20); ++count) {
    if (count > 0) body += ',';
    body += R"({"id":")" + std::to_string(count) + R"(","fileName":")" + name + "\"}";
  }
  body += "]}";
  ASSERT_GE(body.size(), 100u << 20);
  RawHttpServer server([&](const testing::WireRequest&) { return Answer::json(body); });
  server.keepBodies(false);
  auto client = testClient(cfgFor(server.url()), "ws");
  auto items = listObjects(*client, kPycodesPrefix);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), static_cast<std::size_t>(count));
  EXPECT_EQ(items->back().ID, std::to_string(count - 1));
  EXPECT_EQ(items->back().FileName, name);
}

TEST(ApiClientTest, RedirectsKeepCredentialsOnlyOnTheSameOrigin) {
  std::vector<std::string> otherAuth;
  RawHttpServer other([&](const testing::WireRequest& r) {
    otherAuth.push_back(r.header("Authorization") + "|" + r.header("X-Workspace-Id"));
    if (r.path == "/missing") return Answer::text(404, "gone");
    return Answer::json(R"({"items":[{"id":"9","fileName":"/models/pycodes/b.py"}]})");
  });
  FakePlatform fake;
  fake.answerNth(Route::List, 1, Answer::redirect("/storage/list?prefix=%2Fmodels%2Fpycodes%2F"));
  fake.answerNth(Route::List, 3, Answer::redirect(other.url() + "/elsewhere", 307));
  fake.answerNth(Route::Download, 1, Answer::redirect(other.url() + "/missing"));
  fake.putFile("ws", "/models/pycodes/a.py", "A");
  auto client = testClient(fake.config(), "ws");
  ASSERT_TRUE(client);

  // Same host: followed with the key.
  auto same = listObjects(*client, kPycodesPrefix);
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ(fake.requests(Route::List).back().header("Authorization"), "ApiKey test-key");

  // Another host (here: another port) never sees the key.
  auto moved = listObjects(*client, kPycodesPrefix);
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].FileName, "/models/pycodes/b.py");

  // A failure after a redirect names the path the operation asked for.
  EXPECT_EQ(errorOf(downloadByFileName(*client, "/models/pycodes/a.py")),
            "GET /storage/download 失败: HTTP 404: gone");
  EXPECT_EQ(otherAuth, (std::vector<std::string>{"<absent>|<absent>", "<absent>|<absent>"}));
}

TEST(ApiClientTest, OneConnectionForAllRequestsAndUsableAfterErrors) {
  FakePlatform fake;
  fake.putFile("ws", "/models/pycodes/a.py", "A");
  fake.failNth(Route::Download, 2, 500, "boom");
  auto client = testClient(fake.config(), "ws");
  ASSERT_TRUE(client);
  EXPECT_EQ(errorOf(downloadByFileName(*client, "/models/pycodes/a.py")), "ok");
  EXPECT_EQ(errorOf(downloadByFileName(*client, "/models/pycodes/a.py")),
            "GET /storage/download 失败: HTTP 500: boom");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(errorOf(downloadByFileName(*client, "/models/pycodes/a.py")), "ok");
  }
  EXPECT_EQ(fake.requests().size(), 7u);
  EXPECT_EQ(fake.connectionCount(), 1u);
}

}  // namespace
}  // namespace quorvane::api

namespace quorvane::api {
namespace {

// A request with a body follows 307 and 308 with its method and body; a 301, 302 or 303
// fails naming the status and the location instead of turning into a GET.
TEST(ApiClientTest, RedirectsOfRequestsWithABody) {
  struct Case {
    int status;
    std::string want;
    std::string location = "/moved";
  } cases[] = {
      {307, "ok"},
      {308, "ok"},
      // The query of a redirect target may carry a signature: it is not shown.
      {302,
       "Post \"URL/storage/delete?filename=%2Fx\": the server answered 302 with \"Location: "
       "/moved?...\"; a request with a body is not repeated there",
       "/moved?sig=s3cret"},
      {301,
       "Post \"URL/storage/delete?filename=%2Fx\": the server answered 301 with \"Location: "
       "/moved\"; a request with a body is not repeated there"},
      {302,
       "Post \"URL/storage/delete?filename=%2Fx\": the server answered 302 with \"Location: "
       "/moved\"; a request with a body is not repeated there"},
      {303,
       "Post \"URL/storage/delete?filename=%2Fx\": the server answered 303 with \"Location: "
       "/moved\"; a request with a body is not repeated there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<std::string> seen;
    RawHttpServer server([&](const testing::WireRequest& r) {
      seen.push_back(r.method + " " + r.path + " " + r.body);
      if (r.path != "/moved") return Answer::redirect(c.location, c.status);
      return Answer::json("{}");
    });
    auto client = quickClient(cfgFor(server.url()), "ws");
    ASSERT_TRUE(client);
    auto req = client->newRequest("POST", "/storage/delete", {{"filename", {"/x"}}},
                                  {std::string("body")});
    ASSERT_TRUE(req);
    EXPECT_EQ(errorOf(client->doRequest(*req)), testing::replaceAll(c.want, "URL", server.url()));
    std::vector<std::string> want{"POST /storage/delete body"};
    if (c.want == "ok") want.push_back("POST /moved body");
    EXPECT_EQ(seen, want);
  }
}

// A redirect to a URL that cannot be sent fails with the reason, its password hidden.
TEST(ApiClientTest, RedirectsToUnusableUrlsFail) {
  struct Case {
    std::string location, want;
  } cases[] = {
      {"ftp://h/x", "redirect to \"ftp://h/x\": unsupported protocol scheme \"ftp\""},
      {"ftp://u:pw@h/x", "redirect to \"ftp://u:xxxxx@h/x\": unsupported protocol scheme \"ftp\""},
      {"ftp://h/x?sig=s3cret",
       "redirect to \"ftp://h/x?...\": unsupported protocol scheme \"ftp\""},
      {"http://h:99999/x", "redirect to \"http://h:99999/x\": invalid port \"99999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    RawHttpServer server([&](const testing::WireRequest&) { return Answer::redirect(c.location); });
    auto client = quickClient(cfgFor(server.url()), "ws");
    ASSERT_TRUE(client);
    EXPECT_EQ(errorOf(listObjects(*client, kPycodesPrefix)),
              "Get \"" + server.url() + "/storage/list?prefix=%2Fmodels%2Fpycodes%2F\": " + c.want);
  }
}

// The trace line of a redirect that cannot be followed shows no control character of the
// server's and no query of the target.
TEST(ApiClientTest, TraceOfAnUnusableRedirectIsEscaped) {
  RawHttpServer server([](const testing::WireRequest&) {
    return Answer::redirect("ftp://h/\x1b]0;x\x07?sig=s3cret");
  });
  std::vector<std::string> lines;
  net::HttpOptions options;
  options.trace = [&](const std::string& line) { lines.push_back(line); };
  auto client = testClient(cfgFor(server.url()), "ws", std::move(options));
  ASSERT_TRUE(client);
  EXPECT_FALSE(listObjects(*client, kPycodesPrefix));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("redirect to \"ftp://h/\\x1b]0;x\\x07?...\""), std::string::npos)
      << lines[0];
}

// Storage requests are sent again after transient failures, at most three more times, waiting
// as "Retry-After" asks (up to 30 s) or by a growing backoff; the last failure is reported as
// it reads. The workspace lookup is never sent again.
TEST(ApiClientTest, TransientFailuresAreRetried) {
  Answer busy = Answer::text(503, "busy");
  Answer later = Answer::text(429, "slow down");
  later.headers.emplace_back("Retry-After", "7");
  Answer tooLate = Answer::text(503, "busy");
  tooLate.headers.emplace_back("Retry-After", "120");
  Answer farAhead = Answer::text(503, "busy");
  farAhead.headers.emplace_back("Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT");
  Answer cut = Answer::text(200, "content");
  cut.mode = Answer::Mode::CutOff;
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // then the normal answer
    std::string want;
    std::size_t requests;
    std::vector<long long> waits;  // the longest each wait may be; 7000 and 30000 are asked for
  } cases[] = {
      {"one 503", {busy}, "ok", 2, {750}},
      {"cut off twice", {cut, cut}, "ok", 3, {750, 1500}},
      {"Retry-After", {later}, "ok", 2, {7000}},
      {"Retry-After capped", {tooLate}, "ok", 2, {30000}},
      {"Retry-After date far ahead, capped", {farAhead}, "ok", 2, {30000}},
      {"always busy",
       {busy, busy, busy, busy},
       "GET /storage/download 失败: HTTP 503: busy",
       4,
       {750, 1500, 3000}},
      {"not transient",
       {Answer::text(500, "boom")},
       "GET /storage/download 失败: HTTP 500: boom",
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.putFile("ws", "/models/pycodes/a.py", "content");
    fake.answerFor(Route::Download, "/models/pycodes/a.py", c.answers);
    std::vector<long long> waits;
    net::HttpOptions options;
    options.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };
    auto client = testClient(fake.config(), "ws", options);
    ASSERT_TRUE(client);
    auto got = downloadByFileName(*client, "/models/pycodes/a.py");
    EXPECT_EQ(errorOf(got), c.want);
    if (got) {
      EXPECT_EQ(*got, "content");
    }
    EXPECT_EQ(fake.requests(Route::Download).size(), c.requests);
    ASSERT_EQ(waits.size(), c.waits.size());
    // Each wait is counted from the failed attempt, so some of it has passed (a few
    // milliseconds, a few hundred on a loaded machine).
    for (std::size_t i = 0; i < waits.size(); ++i) {
      const bool asked = c.waits[i] == 7000 || c.waits[i] == 30000;
      EXPECT_GE(waits[i], asked ? c.waits[i] - 500 : c.waits[i] * 2 / 3 - 300);
      EXPECT_LE(waits[i], c.waits[i]);
    }
  }

  FakePlatform fake;
  fake.answerNth(Route::Workspaces, 1, busy);
  std::vector<long long> waits;
  net::HttpOptions options;
  options.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d.count()); };
  auto client = testClient(fake.config(), "", options);
  EXPECT_EQ(errorOf(getWorkspaceByID(*client, "w")), "GET /workspaces 失败: HTTP 503: busy");
  EXPECT_EQ(fake.requests().size(), 1u);
}

// While one request waits for its next attempt, the others keep moving: the wait (the
// context's clock's sleep) begins only once nothing else is in flight, and lasts what is left.
TEST(ApiClientTest, RetryWaitDoesNotHoldUpOtherRequests) {
  std::atomic<int> answered{0}, firstTries{0};
  RawHttpServer server([&](const testing::WireRequest& r) {
    if (r.queryValue("filename") == "/f0") {
      if (firstTries++ > 0) return Answer::text(200, "f0");
      Answer busy = Answer::text(503, "busy");
      busy.headers = {{"Retry-After", "30"}};
      return busy;
    }
    std::this_thread::sleep_for(200ms);
    ++answered;
    return Answer::text(200, "x");
  });
  std::vector<int> answeredAtWait;
  std::vector<long long> waits;
  net::HttpOptions options;
  options.maxConnections = 8;
  options.sleep = [&](std::chrono::milliseconds d) {
    answeredAtWait.push_back(answered.load());
    waits.push_back(d.count());
  };
  auto client = testClient(cfgFor(server.url()), "ws", options);
  ASSERT_TRUE(client);
  std::map<net::HttpClient::TransferId, std::string> names;
  for (int i = 0; i < 8; ++i) {
    auto req = downloadRequest(*client, "/f" + std::to_string(i), nullptr);
    ASSERT_TRUE(req);
    names[client->start(std::move(*req))] = "f" + std::to_string(i);
  }
  std::string order;
  while (auto done = client->next()) {
    ASSERT_TRUE(done->result) << done->result.error().message();
    order += names[done->id] + " ";
  }
  EXPECT_TRUE(order.ends_with(" f0 ")) << order;
  EXPECT_EQ(answeredAtWait, (std::vector<int>{7}));
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GE(waits[0], 29000);  // the others took about 200 ms of the 30 s
  EXPECT_LT(waits[0], 30000);
}

// An interrupt cuts off the requests in flight at once, but a task submission: the platform
// may have taken it, so its answer is waited for.
TEST(ApiClientTest, AnInterruptCutsOffRequestsInFlightButASubmission) {
  std::atomic<int> interrupt{0};
  RawHttpServer server([&](const testing::WireRequest& r) {
    interrupt = SIGINT;  // the request is on the wire when the signal comes
    Answer a = Answer::json(R"({"id":"task-1","status":"PENDING"})");
    a.delay = r.method == "GET" ? 20s : 300ms;
    return a;
  });
  net::HttpOptions options;
  options.interrupt = &interrupt;
  auto client = testClient(cfgFor(server.url()), "ws", options);
  ASSERT_TRUE(client);
  EXPECT_EQ(errorOf(getTask(*client, "task-1")),
            "Get \"" + server.url() + "/task/task-1\": interrupted");

  interrupt = 0;
  auto task = submitQuorvaneTask(*client, support::JsonValue::makeObject({}));
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->ID, "task-1");
  EXPECT_NE(interrupt.load(), 0);
}

// A file that changes size while it is sent fails its upload instead of sending a wrong length.
// Bodies that do not end (soon): the client keeps none of a 2xx body it does not read, and the
// head of an error body, closing the connection instead of reading on; it reads no more of a
// document than its limit.
TEST(ApiClientTest, EndlessAnswerBodiesKeepOnlyWhatIsUsed) {
  testing::TempDir dir;
  const std::string path = dir / "a.py";
  ASSERT_TRUE(support::writeFile(path, "print(1)\n", 0644));
  auto endless = [](int status, char fill) {
    Answer a;
    a.status = status;
    a.body = std::string(64 << 10, fill);
    a.mode = Answer::Mode::Endless;
    return a;
  };
  struct Case {
    std::string name;
    Answer answer;
    std::function<std::string(ApiClient&)> call;
    std::string want;  // "URL" stands for the server's URL
    bool leftEarly;    // the client closed the connection long before the body's end
  } cases[] = {
      {"upload's answer is not read", endless(200, 'x'),
       [&](ApiClient& c) { return errorOf(uploadFile(c, "/models/pycodes/a.py", path)); }, "ok",
       true},
      {"deletion's answer is not read", endless(200, 'x'),
       [](ApiClient& c) { return errorOf(deleteFile(c, "/models/pycodes/a.py")); }, "ok", true},
      {"error body: its head", endless(500, 'e'),
       [](ApiClient& c) { return errorOf(deleteFile(c, "/models/pycodes/a.py")); },
       "POST /storage/delete 失败: HTTP 500: " + std::string(4096, 'e') + "…", true},
      {"document: up to its limit", endless(200, ' '),
       [](ApiClient& c) { return errorOf(getTask(c, "t")); },
       "Get \"URL/task/t\": response body larger than 67108864 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const testing::WireRequest&) { return c.answer; });
    server.keepBodies(false);
    auto client = quickClient(cfgFor(server.url()), "ws");
    ASSERT_TRUE(client);
    std::string want = c.want;
    if (auto pos = want.find("URL"); pos != std::string::npos) want.replace(pos, 3, server.url());
    EXPECT_EQ(c.call(*client), want);
    // What the socket buffers took counts as sent: far less than the whole body all the same.
    if (c.leftEarly) {
      EXPECT_LT(server.endlessBytesSent(), Answer::kEndlessBytes / 2);
    }
  }
}

// A request that must not be repeated goes out on a connection of its own: when the answer is
// lost, it fails and the platform saw it once. Uploads and deletions may be repeated (the same
// bytes under the same name, a name gone either way) and are sent again.
TEST(ApiClientTest, OnlyRepeatableRequestsAreSentAgainAfterALostAnswer) {
  testing::TempDir dir;
  const std::string path = dir / "a.py";
  ASSERT_TRUE(support::writeFile(path, "print(1)\n", 0644));
  Answer drop;
  drop.mode = Answer::Mode::Drop;
  struct Case {
    Route route;
    std::function<std::string(ApiClient&)> call;
    std::string want;  // "URL" stands for the server's URL
    std::size_t sent;
  } cases[] = {
      {Route::Submit,
       [](ApiClient& c) {
         return errorOf(submitQuorvaneTask(c, support::JsonValue::makeObject({})));
       },
       "Post \"URL/task/submit\": Empty reply from server", 1},
      {Route::Upload,
       [&](ApiClient& c) { return errorOf(uploadFile(c, "/models/pycodes/a.py", path)); }, "ok", 2},
      {Route::Delete, [](ApiClient& c) { return errorOf(deleteFile(c, "/models/pycodes/a.py")); },
       "ok", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.route));
    FakePlatform fake;
    fake.answerNth(c.route, 1, drop);
    auto client = quickClient(fake.config(), "ws");
    ASSERT_TRUE(client);
    // An earlier request leaves its connection open for the next one, as in a command.
    ASSERT_TRUE(listObjects(*client, kPycodesPrefix));
    std::string want = c.want;
    if (auto pos = want.find("URL"); pos != std::string::npos) want.replace(pos, 3, fake.url());
    EXPECT_EQ(c.call(*client), want);
    EXPECT_EQ(fake.requests(c.route).size(), c.sent);
  }
}

TEST(ApiClientTest, UploadOfAFileThatChangesSizeFails) {
  testing::TempDir dir;
  const std::string path = dir / "a.py";
  ASSERT_TRUE(support::writeFile(path, std::string(100000, 'a'), 0644));
  FakePlatform fake;
  auto client = quickClient(fake.config(), "ws");
  ASSERT_TRUE(client);
  auto req = uploadRequest(*client, "/models/pycodes/a.py", path);
  ASSERT_TRUE(req);
  ASSERT_TRUE(support::writeFile(path, std::string(10, 'a'), 0644));  // shrinks it
  EXPECT_EQ(errorOf(client->doRequest(*req)),
            "read " + path + ": file changed size during upload (100000 bytes when it started)");
  EXPECT_FALSE(fake.file("ws", "/models/pycodes/a.py"));
}

}  // namespace
}  // namespace quorvane::api
