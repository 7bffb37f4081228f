/*
 * Drives the devserver binary from outside: a test starts it on a loopback port over a temporary
 * directory, sends HTTP requests and compares status and body, mostly to the byte. The key comes
 * from a second run of the binary on the same directory, so a server must have started there
 * first; the client then sends that key with a workspace ID. Further tests run the binary as a
 * command beside or without a server, looking at exit status and output, and two call the store
 * and the task timeline directly, without a process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "store.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "tasks.hpp"
#include "testing/devserver_process.hpp"
#include "testing/loopback.hpp"
#include "testing/run_tool.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::testing {
namespace {

using nlohmann::json;

// The devserver binary on a free loopback port with its data in "<dir>/data" and its request log
// in "<dir>/server.log".
struct LocalDevServer : DevServerProcess {
  // Tests declare their TempDir before this object, so the server object is destroyed while the
  // directory with its data and log still exists. `extra` is appended as further command-line
  // options.
  explicit LocalDevServer(const std::string& dir, std::vector<std::string> extra = {})
      : DevServerProcess(QUORVANE_DEVSERVER_BINARY, dir + "/data", dir + "/server.log",
                         std::move(extra)) {}
};

// Runs the devserver binary for one command (workspace add/list, --print-key) on `dir`.
ToolResult devserverCommand(const std::string& dir, std::vector<std::string> args) {
  // The option goes in front so that the caller's command and its arguments stay together behind
  // it. The directory is the one LocalDevServer uses, so the command works on the data of a
  // running server.
  args.insert(args.begin(), {"--data", dir + "/data"});
  return runProgram(QUORVANE_DEVSERVER_BINARY, {.args = args});
}

// The key is the first line of the output, taken without its line feed. EXPECT is used because
// ASSERT cannot appear in a function that returns a value; on failure the caller goes on with
// whatever was printed.
std::string apiKey(const std::string& dir) {
  auto r = devserverCommand(dir, {"--print-key"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// A client for one workspace of a running devserver.
struct Api {
  Api(int port, std::string apiKey, std::string workspaceId)
      : http("127.0.0.1", port), key(std::move(apiKey)), workspace(std::move(workspaceId)) {}

  httplib::Headers headers() const {
    httplib::Headers h{{"Authorization", "ApiKey " + key}};
    // An empty workspace leaves the header out altogether, which the server answers differently
    // from an unknown ID.
    if (!workspace.empty()) h.emplace("X-Workspace-Id", workspace);
    return h;
  }
  httplib::Result get(const std::string& path) { return http.Get(path.c_str(), headers()); }
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") {
    return http.Post(path.c_str(), headers(), body, type.c_str());
  }
  // The stored name travels in its own "filename" field. The "local.bin" attached to the file part
  // is a mere upload label and has no part in where the content is kept.
  httplib::Result upload(const std::string& name, const std::string& content) {
    httplib::MultipartFormDataItems items{
        {"file", content, "local.bin", "application/octet-stream"}, {"filename", name, "", ""}};
    return http.Post("/storage/upload", headers(), items);
  }
  std::vector<std::string> list(const std::string& prefix) {
    // Names may hold spaces, '&', '=' or '+', which would change the query's meaning if they were
    // not encoded.
    auto r = get("/storage/list?prefix=" + httplib::detail::encode_query_param(prefix));
    std::vector<std::string> names;
    // The marker keeps a failed request from looking like an empty listing, which several tests
    // expect as a valid result.
    if (!r || r->status != 200) return {"<failed>"};
    const json doc = json::parse(r->body);
    for (const auto& item : doc["items"]) names.push_back(item["fileName"]);
    return names;
  }
  httplib::Result download(const std::string& name) {
    return get("/storage/download?filename=" + httplib::detail::encode_query_param(name));
  }
  httplib::Result remove(const std::string& name) {
    return post("/storage/delete?filename=" + httplib::detail::encode_query_param(name), "", "");
  }

  httplib::Client http;
  // Both fields are read anew for each request, so a test can swap the key on a client it has
  // already used.
  std::string key;
  std::string workspace;
};

// "status body" of an answer, or "no answer".
std::string answer(const httplib::Result& r) {
  // A failed request holds no response, so it has to be tested before anything is read through it.
  if (!r) return "no answer";
  return std::to_string(r->status) + " " + r->body;
}

// On an empty directory the first start makes an API key and a workspace named "default" and
// prints both after the address line.
TEST(DevServerTest, StartPrintsAddressKeyAndWorkspace) {
  TempDir dir;
  LocalDevServer server(dir.path());
  std::string key = apiKey(dir.path());
  std::string ws = server.defaultWorkspace();
  EXPECT_EQ(server.firstLine(), "listening on http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.startOutput(), server.firstLine() +
                                      "\ncreated API key (shown again by --print-key): " + key +
                                      "\nworkspace " + ws + " default\n");
  // Eight characters, a dot and 64 more make 73; the log check in the next test relies on this
  // layout when it cuts the key at position 9.
  EXPECT_EQ(key.size(), 8u + 1u + 64u);
  EXPECT_EQ(key[8], '.');
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/data/api_key").c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions: the owner may read and write,
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DevServerTest, AccessNeedsKeyAndKnownWorkspace) {
  TempDir dir;
  LocalDevServer server(dir.path());
  const std::string key = apiKey(dir.path());
  const std::string ws = server.defaultWorkspace();
  // The rows fix the order of the checks. The key comes first, so an unknown path without one
  // gives 401 and not 404; then the workspace, so a task path with an unknown ID reports the
  // workspace. The scheme is compared with its letter case, and /workspaces needs no workspace
  // header because it is how a client learns the IDs.
  struct Case {
    std::string name;
    std::string authorization;  // empty: none
    std::string workspace;      // empty: none
    std::string path;
    std::string want;
  } cases[] = {
      {"no key", "", ws, "/workspaces", "401 missing or invalid API key\n"},
      {"wrong key", "ApiKey " + key + "x", ws, "/workspaces", "401 missing or invalid API key\n"},
      {"other scheme", "Bearer " + key, ws, "/workspaces", "401 missing or invalid API key\n"},
      {"lower-case scheme", "apikey " + key, ws, "/workspaces", "401 missing or invalid API key\n"},
      {"no workspace", "ApiKey " + key, "", "/storage/list?prefix=x",
       "400 missing X-Workspace-Id header\n"},
      {"unknown workspace", "ApiKey " + key, ws + "0", "/storage/list?prefix=x",
       "404 workspace not found\n"},
      {"unknown workspace, task", "ApiKey " + key, "nope", "/task/abc",
       "404 workspace not found\n"},
      {"key without workspace lists workspaces", "ApiKey " + key, "", "/workspaces",
       "200 {\"defaultId\":\"" + ws + "\",\"items\":[{\"id\":\"" + ws +
           "\",\"name\":\"default\"}]}"},
      {"unknown task", "ApiKey " + key, ws, "/task/abc", "404 task not found\n"},
      {"unknown path", "ApiKey " + key, ws, "/nothing", "404 not found\n"},
      {"unknown path without key", "", "", "/nothing", "401 missing or invalid API key\n"},
  };
  httplib::Client http("127.0.0.1", server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h;
    if (!c.authorization.empty()) h.emplace("Authorization", c.authorization);
    if (!c.workspace.empty()) h.emplace("X-Workspace-Id", c.workspace);
    EXPECT_EQ(answer(http.Get(c.path.c_str(), h)), c.want);
  }
  // A refused upload does not leave its unread body to spoil the next request.
  Api api(server.port(), "wrong", ws);
  // The key is refused whatever the body holds, and 100,000 bytes are enough to be still under way
  // when the server decides.
  EXPECT_EQ(answer(api.upload("/models/pycodes/a.py", std::string(100000, 'x'))),
            "401 missing or invalid API key\n");
  api.key = key;
  EXPECT_EQ(answer(api.get("/task/abc")), "404 task not found\n");

  // Stopping first makes the exit status available and lets the log be read after the last
  // request.
  server.stop();
  const std::string log = server.log();
  EXPECT_NE(log.find("GET /workspaces 401\n"), std::string::npos) << log;
  // The request was /storage/list?prefix=x; the log line holds the path without its query.
  EXPECT_NE(log.find("GET /storage/list 404\n"), std::string::npos) << log;
  // Position 9 is just past the dot, so the search is for the 64 characters behind it.
  EXPECT_EQ(log.find(key.substr(9)), std::string::npos) << "the key was logged";
  // WIFEXITED tells a regular exit from death by a signal, and WEXITSTATUS has a meaning only in
  // the first case.
  EXPECT_TRUE(WIFEXITED(server.exitStatus()) && WEXITSTATUS(server.exitStatus()) == 0);
}

TEST(DevServerTest, StorageRoundTrip) {
  TempDir dir;
  LocalDevServer server(dir.path());
  Api api(server.port(), apiKey(dir.path()), server.defaultWorkspace());

  std::string binary;
  // All 256 byte values, NUL among them, followed by text that resembles a multipart boundary:
  // content must come back unchanged, neither cut at a NUL nor split at a line that looks like a
  // separator.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  binary += "\r\n--boundary\r\n";
  // A space, a two-byte UTF-8 letter and the characters that separate query parameters, so a
  // missing encoding step on either side shows up as a different name.
  const std::string spaced = "/models/pycodes/a b/\xc3\xbc&=+.py";
  ASSERT_EQ(api.upload("/models/pycodes/pkg/mod.py", binary)->status, 200);
  ASSERT_EQ(api.upload(spaced, "")->status, 200);
  ASSERT_EQ(api.upload("/models/procs/m.pr.m", "{}")->status, 200);
  // A sibling whose name starts with the same letters. Listing "/models/pycodes/" must leave it
  // out, which the trailing slash of the prefix brings about.
  ASSERT_EQ(api.upload("/models/pycodes-other/x.py", "x")->status, 200);

  // The listing is in name order, not upload order: "a b/" was uploaded second and comes first.
  EXPECT_EQ(api.list("/models/pycodes/"),
            (std::vector<std::string>{spaced, "/models/pycodes/pkg/mod.py"}));
  EXPECT_EQ(api.list("/models/procs/"), (std::vector<std::string>{"/models/procs/m.pr.m"}));
  EXPECT_EQ(api.list("/models/pipelines/"), (std::vector<std::string>{}));
  EXPECT_EQ(answer(api.download("/models/pycodes/pkg/mod.py")), "200 " + binary);
  EXPECT_EQ(answer(api.download(spaced)), "200 ");

  // A second upload replaces the content and keeps the file's ID.
  auto first = json::parse(api.get("/storage/list?prefix=%2Fmodels%2Fprocs%2F")->body);
  auto replaced = api.upload("/models/procs/m.pr.m", "{\"v\":2}");
  ASSERT_EQ(replaced->status, 200);
  EXPECT_EQ(json::parse(replaced->body)["id"], first["items"][0]["id"]);
  EXPECT_EQ(answer(api.download("/models/procs/m.pr.m")), "200 {\"v\":2}");

  EXPECT_EQ(answer(api.remove("/models/pycodes/pkg/mod.py")),
            "200 {\"deleted\":true,\"fileName\":\"/models/pycodes/pkg/mod.py\"}");
  // Deleting is repeatable: a file that is gone gives 200 with "deleted":false, not an error,
  // while downloading it gives 404.
  EXPECT_EQ(answer(api.remove("/models/pycodes/pkg/mod.py")),
            "200 {\"deleted\":false,\"fileName\":\"/models/pycodes/pkg/mod.py\"}");
  EXPECT_EQ(answer(api.download("/models/pycodes/pkg/mod.py")), "404 file not found\n");
  EXPECT_EQ(api.list("/models/pycodes/"), (std::vector<std::string>{spaced}));

  // Files belong to their workspace.
  auto other = devserverCommand(dir.path(), {"workspace", "add", "team"});
  ASSERT_EQ(other.status, 0) << other.err;
  // The workspace was added by another process, and the running server has to accept its ID
  // without a restart. The ID is the first line of the command's output.
  Api otherApi(server.port(), api.key, other.out.substr(0, other.out.find('\n')));
  EXPECT_EQ(otherApi.list("/models/"), (std::vector<std::string>{}));
  EXPECT_EQ(answer(otherApi.download(spaced)), "404 file not found\n");
}

// A download carries a strong tag of its bytes; asked with a list of tags that names it (in
// any form a client may send it), the answer is 304 without a body.
TEST(DevServerTest, DownloadsAreTaggedAndAnsweredNotModified) {
  TempDir dir;
  LocalDevServer server(dir.path());
  Api api(server.port(), apiKey(dir.path()), server.defaultWorkspace());
  ASSERT_EQ(api.upload("/models/pycodes/a.py", "v1")->status, 200);
  auto first = api.download("/models/pycodes/a.py");
  ASSERT_TRUE(first);
  // The tag is the SHA-256 of the content in hex between double quotes; the quotes belong to the
  // ETag value.
  const std::string tag = "\"" + support::sha256Hex("v1") + "\"";
  EXPECT_EQ(first->get_header_value("ETag"), tag);

  // A match may stand anywhere in the list, may carry the weak prefix W/, or may be "*". An empty
  // string stands for a request without the header, which gets the full content.
  struct Case {
    std::string ifNoneMatch, want;
  } cases[] = {
      {tag, "304 "}, {"\"other\", " + tag, "304 "}, {"W/" + tag, "304 "},
      {"*", "304 "}, {"\"other\"", "200 v1"},       {"", "200 v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    httplib::Headers h = api.headers();
    if (!c.ifNoneMatch.empty()) h.emplace("If-None-Match", c.ifNoneMatch);
    auto r = api.http.Get("/storage/download?filename=%2Fmodels%2Fpycodes%2Fa.py", h);
    ASSERT_EQ(answer(r), c.want);
    // The tag comes with the 304 answers as well as with the 200 ones.
    EXPECT_EQ(r->get_header_value("ETag"), tag);
  }
  // A new content has a new tag: the old one no longer matches.
  ASSERT_EQ(api.upload("/models/pycodes/a.py", "v2")->status, 200);
  httplib::Headers h = api.headers();
  h.emplace("If-None-Match", tag);
  EXPECT_EQ(answer(api.http.Get("/storage/download?filename=%2Fmodels%2Fpycodes%2Fa.py", h)),
            "200 v2");
}

TEST(DevServerTest, BadUploadsAndNames) {
  TempDir dir;
  // The limit applies to the file, not to the request: the multipart framing makes the request for
  // a 1000-byte file longer than 1000 bytes, and it is still accepted.
  LocalDevServer server(dir.path(), {"--max-upload-bytes", "1000"});
  Api api(server.port(), apiKey(dir.path()), server.defaultWorkspace());

  // One byte over the limit is refused by file size, whereas 200,000 bytes are refused by the size
  // of the whole body, hence the other message. The NUL row states its length, 17 + 1 + 4 = 22,
  // since a string built from the bare literal would end at the NUL.
  struct Case {
    std::string name;
    std::string fileName;
    std::size_t size;
    std::string want;
  } cases[] = {
      {"at the limit", "/models/pycodes/a.py", 1000, "200"},
      {"over the limit", "/models/pycodes/a.py", 1001, "413 file larger than 1000 bytes\n"},
      {"far over the limit", "/models/pycodes/a.py", 200000, "413 request body too large\n"},
      {"outside /models/", "/etc/passwd", 1, "400 filename must start with /models/\n"},
      {"relative", "models/pycodes/a.py", 1, "400 filename must start with /models/\n"},
      {"dot-dot", "/models/../../etc/passwd", 1, "400 filename holds a . or .. segment\n"},
      {"dot", "/models/./a.py", 1, "400 filename holds a . or .. segment\n"},
      {"empty segment", "/models/pycodes//a.py", 1, "400 filename holds an empty segment\n"},
      {"directory", "/models/pycodes/", 1, "400 filename holds an empty segment\n"},
      {"NUL", std::string("/models/pycodes/a\0b.py", 22), 1, "400 filename holds a NUL byte\n"},
      {"not UTF-8", "/models/pycodes/\xff.py", 1, "400 filename is not valid UTF-8\n"},
      {"empty", "", 1, "400 missing filename\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api.upload(c.fileName, std::string(c.size, 'x'));
    std::string got = answer(r);
    // A successful answer holds an ID that the test cannot foresee, so just its status is
    // compared; refusals are compared in full.
    EXPECT_EQ(c.want == "200" ? got.substr(0, 3) : got, c.want);
  }
  // Of all the rows, one name was stored; the refused uploads left no entry behind.
  EXPECT_EQ(api.list("/"), (std::vector<std::string>{"/models/pycodes/a.py"}));

  // Requests that the upload helper cannot produce, sent as raw bodies. The boundary in the
  // content type has to agree with the one in the body for the last two rows to get as far as the
  // missing field.
  struct RawCase {
    std::string name;
    std::string body;
    std::string type;
    std::string want;
  } raw[] = {
      {"not multipart", "file=x", "application/x-www-form-urlencoded",
       "400 expected multipart/form-data\n"},
      {"malformed multipart", "garbage", "multipart/form-data; boundary=xyz", "400 bad request\n"},
      {"no filename field",
       "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc"
       "\r\n--xyz--\r\n",
       "multipart/form-data; boundary=xyz", "400 missing form field \"filename\"\n"},
      {"no file field",
       "--xyz\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n/models/pycodes/b.py"
       "\r\n--xyz--\r\n",
       "multipart/form-data; boundary=xyz", "400 missing form field \"file\"\n"},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(api.post("/storage/upload", c.body, c.type)), c.want);
  }
  EXPECT_EQ(answer(api.download("/models/../x")), "400 filename holds a . or .. segment\n");
  EXPECT_EQ(answer(api.remove("/x")), "400 filename must start with /models/\n");
  // Nothing is ever written as a file named by a client.
  std::vector<std::string> entries;
  auto listed = support::listDir(dir.path() + "/data");
  ASSERT_TRUE(listed.has_value());
  for (const auto& e : *listed) entries.push_back(e.name);
  // Contents live in the database, so no client name shows up here. The -shm and -wal files are
  // SQLite's companions of a database open in write-ahead mode, so the directory has to be listed
  // while the server runs. The comparison also depends on the order that listDir returns.
  EXPECT_EQ(entries, (std::vector<std::string>{"api_key", "devserver.db", "devserver.db-shm",
                                               "devserver.db-wal"}));
}

// Opens a connection to the devserver and sends the start of a request header, never its end.
int startTrickle(int port) {
  // The caller owns the descriptor and has to close it.
  const int fd = connectLoopback(port);
  EXPECT_GE(fd, 0);
  const std::string start = "GET /workspaces HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test program.
  EXPECT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
  return fd;
}

// The listening socket queues hundreds of connections, so a burst of new connections is not
// dropped (and retried a second later) while the workers accept them.
TEST(DevServerTest, ListenQueueHoldsHundreds) {
  // A first call without a filter finds out whether the tool can be used at all; the second one
  // asks about this server's port.
  auto ss = runProgram("ss", {.args = {"-ltnH"}});
  if (ss.status != 0) GTEST_SKIP() << "ss (iproute2) is not available";
  TempDir dir;
  LocalDevServer server(dir.path());
  ss = runProgram("ss", {.args = {"-ltnH", "sport = :" + std::to_string(server.port())}});
  ASSERT_EQ(ss.status, 0) << ss.err;
  // "LISTEN  0  1024  127.0.0.1:PORT  0.0.0.0:*": the third field is the queue's length.
  std::istringstream in(ss.out);
  std::string state;
  // Starting from 0 makes an empty or short line fail the checks below.
  long queued = 0, queueLength = 0;
  in >> state >> queued >> queueLength;
  EXPECT_EQ(state, "LISTEN") << ss.out;
  // The kernel caps a backlog at net.core.somaxconn, so the figure can be lower than what a
  // program asks for; the test wants a minimum and no exact value.
  EXPECT_GE(queueLength, 256) << ss.out;
}

// Sends one upload over a new connection with its body split in two at `split`, the second
// piece a moment after the first so that the server reads them apart; returns the answer.
std::string uploadSplit(int port, const std::string& key, const std::string& ws,
                        const std::string& body, std::size_t split) {
  // A raw socket is used because the test has to decide which bytes go out in which write.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Content-Length covers both pieces, so the server knows after the first that more is to come.
  // "Connection: close" makes the server end the connection after its answer, which is what ends
  // the read loop below.
  const std::string head =
      "POST /storage/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: ApiKey " +
      key + "\r\nX-Workspace-Id: " + ws +
      "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  const std::string first = head + body.substr(0, split);
  const std::string second = body.substr(split);
  EXPECT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(::send(fd, second.data(), second.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(second.size()));
  std::string got;
  char buf[4096];
  // Reads until the peer closes (0) or an error occurs (negative); an answer may arrive in several
  // pieces.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
  ::close(fd);
  const auto status = got.find(' ');
  const auto bodyAt = got.find("\r\n\r\n");
  if (status == std::string::npos || bodyAt == std::string::npos) return "no answer";
  // In "HTTP/1.1 200 OK" the first space is at index 8, and the three characters after it are the
  // status. The body is cut to 40 characters, enough to recognise an error text.
  return got.substr(status + 1, 3) + " " + got.substr(bodyAt + 4, 40);
}

// An upload arrives whole however its body is split across reads: in the opening boundary
// line, in a part header, in the content, in the closing boundary.
TEST(DevServerTest, UploadSplitAnywhereIsStoredWhole) {
  TempDir dir;
  LocalDevServer server(dir.path());
  const std::string key = apiKey(dir.path());
  const std::string ws = server.defaultWorkspace();
  Api api(server.port(), key, ws);
  const std::string content = "print('whole')\n";
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.py\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      content +
      "\r\n--b0undary\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n"
      "/models/pycodes/a.py\r\n--b0undary--\r\n";
  // "--b0undary" is 10 bytes long, so 1, 2 and 7 cut inside the opening line, 10 cuts before its
  // CR and 11 between CR and LF. 40 falls in the first part's header, the next two in the content
  // and after "\r\n--b" of the middle boundary. The last four bytes are "--\r\n", so size() - 4
  // separates the closing dashes from the boundary name.
  for (std::size_t split : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{10},
                            std::size_t{11}, std::size_t{40}, body.find("print") + 3,
                            body.find("\r\n--b0undary\r\n") + 5, body.size() - 4}) {
    SCOPED_TRACE(split);
    // The content is the same in each round, so a copy left from the round before would hide a
    // failed upload. The assertion asks just for an answer: in the first round there is nothing to
    // delete yet.
    ASSERT_TRUE(api.remove("/models/pycodes/a.py"));
    EXPECT_EQ(uploadSplit(server.port(), key, ws, body, split).substr(0, 4), "200 ");
    EXPECT_EQ(answer(api.download("/models/pycodes/a.py")), "200 " + content);
  }
}

// A dozen clients trickling their headers a byte at a time (faster than any single read times
// out) hold no one up: a normal request is answered while they trickle, and each of them is
// cut off once its header is overdue.
TEST(DevServerTest, TricklingHeadersStarveNoOneAndAreCutOff) {
  TempDir dir;
  LocalDevServer server(dir.path(), {"--header-timeout", "2"});
  Api api(server.port(), apiKey(dir.path()), server.defaultWorkspace());
  constexpr int kSlow = 12;
  std::vector<int> fds;
  // The slow connections are all open before the normal request is sent, so that request has to
  // get through while they are being held.
  for (int i = 0; i < kSlow; ++i) fds.push_back(startTrickle(server.port()));

  std::atomic<bool> stop{false};
  std::atomic<int> closedByServer{0};
  std::thread trickler([&] {
    std::vector<bool> open(fds.size(), true);
    // A bound on the loop, so that a server which keeps the connections open fails the count below
    // and does not hang the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop && closedByServer < kSlow && std::chrono::steady_clock::now() < giveUp) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!open[i]) continue;
        char c;
        ssize_t n = ::recv(fds[i], &c, 1, MSG_DONTWAIT);
        // A result of 0 means that the server closed the connection, and EAGAIN means it is open
        // with nothing to read. A byte of an answer counts as open too; the connection is then
        // given up when a later read or send fails.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
            ::send(fds[i], "a", 1, MSG_NOSIGNAL) != 1) {
          open[i] = false;
          ++closedByServer;
        }
      }
      // One byte per connection about five times a second: no pause comes near the two-second
      // limit, so only a limit on the header as a whole can end these connections.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  api.http.set_read_timeout(std::chrono::seconds(20));
  auto r = api.get("/workspaces");
  EXPECT_EQ(r ? r->status : -1, 200);
  // The thread reads and writes `fds`, so it has to finish before the count is checked and the
  // descriptors are closed.
  trickler.join();
  EXPECT_EQ(closedByServer, kSlow);
  for (int fd : fds) ::close(fd);
  // A request that takes its time between requests but sends each header whole is served.
  EXPECT_EQ(api.get("/workspaces")->status, 200);
}

// Eight clients at once uploading and then downloading, while other processes add workspaces
// to the same database: every request succeeds and every file arrives whole.
TEST(DevServerTest, ParallelClientsAllSucceed) {
  TempDir dir;
  LocalDevServer server(dir.path());
  const std::string key = apiKey(dir.path());
  const std::string ws = server.defaultWorkspace();
  constexpr int kFiles = 64;
  // These lines form a curl configuration file, which lets one curl process run up to eight
  // transfers at a time.
  std::string upCfg = "parallel\nparallel-max = 8\n";
  std::string downCfg = upCfg;
  for (int i = 0; i < kFiles; ++i) {
    const std::string local = dir.path() + "/up/f" + std::to_string(i);
    // Content differs from file to file, so mixed-up transfers are noticed: files 0 and 26 share
    // the letter 'a' but are 8192 and 8218 bytes long.
    dir.write("up/f" + std::to_string(i), std::string(8192 + i, static_cast<char>('a' + i % 26)));
    // "next" resets curl's per-transfer options, so the headers and "fail" are repeated for each
    // file. "fail" turns an HTTP error status into a curl error where the error page would
    // otherwise pass as a result.
    const std::string common = "fail\nsilent\nshow-error\nheader = \"Authorization: ApiKey " + key +
                               "\"\nheader = \"X-Workspace-Id: " + ws + "\"\n";
    upCfg += "next\n" + common + "url = \"" + server.url() +
             "/storage/upload\"\noutput = \"/dev/null\"\nform = \"file=@" + local +
             "\"\nform = \"filename=/models/pycodes/f" + std::to_string(i) + "\"\n";
    downCfg += "next\n" + common + "url = \"" + server.url() +
               "/storage/download?filename=%2Fmodels%2Fpycodes%2Ff" + std::to_string(i) +
               "\"\noutput = \"" + dir.path() + "/down/f" + std::to_string(i) + "\"\ncreate-dirs\n";
  }
  dir.write("up.curl", upCfg);
  dir.write("down.curl", downCfg);

  // Sized up front, so each thread writes to its own element and no element moves while the
  // threads run.
  std::vector<ToolResult> adds(4);
  std::vector<std::thread> adders;
  for (auto& a : adds) {
    // Four processes add the same name at the same time and all have to succeed, so a workspace
    // name need not be unique.
    adders.emplace_back([&] { a = devserverCommand(dir.path(), {"workspace", "add", "w"}); });
  }
  auto up = runProgram("curl", {.args = {"-K", dir.path() + "/up.curl"}});
  for (auto& t : adders) t.join();
  EXPECT_EQ(up.status, 0) << up.err;
  for (const auto& a : adds) EXPECT_EQ(a.status, 0) << a.err;
  Api api(server.port(), key, ws);
  EXPECT_EQ(api.list("/models/pycodes/").size(), static_cast<std::size_t>(kFiles));

  auto down = runProgram("curl", {.args = {"-K", dir.path() + "/down.curl"}});
  EXPECT_EQ(down.status, 0) << down.err;
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "/f" + std::to_string(i);
    // The two fallback texts differ on purpose: a file missing on both sides must not compare
    // equal.
    EXPECT_EQ(support::readFile(dir.path() + "/down" + name).value_or("<missing>"),
              support::readFile(dir.path() + "/up" + name).value_or("<missing up>"));
  }
  // Lock contention between the processes must not reach the server's log even if the requests
  // went through.
  EXPECT_EQ(server.log().find("database is locked"), std::string::npos);
}

// Uploads that arrive together are committed together, each stored as sent; one that cannot
// be stored (its workspace is unknown) fails alone.
TEST(DevServerTest, UploadsArrivingTogetherAreEachStored) {
  TempDir dir;
  // The store is opened inside the test process, without a server, so the threads call it
  // directly.
  auto store = devserver::Store::open(dir / "db.sqlite");
  ASSERT_TRUE(store) << store.error().message();
  // A newly made store already holds a workspace, and the uploads go there.
  const std::string ws = (*store)->listWorkspaces().value().front().id;
  constexpr int kUploads = 32;
  std::vector<std::string> results(kUploads);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
      // `i` is captured by value because the loop moves on while the thread runs; the rest is
      // shared, and each thread writes one slot of `results`.
      threads.emplace_back([&, i] {
        const std::string target = i == 7 ? "no-such-workspace" : ws;
        auto r = (*store)->putFile(target, "/f" + std::to_string(i), std::string(i, 'x'), 1);
        results[i] = r ? "stored" : "failed";
      });
    }
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], i == 7 ? "failed" : "stored");
    auto content = (*store)->readFile(ws, "/f" + std::to_string(i));
    ASSERT_TRUE(content);
    // The outer result says whether the read worked, the inner optional whether the file exists.
    // Upload 0 stores an empty string, which has to come back as an empty file and not as an
    // absent one.
    EXPECT_EQ(*content, i == 7 ? std::nullopt : std::optional<std::string>(std::string(i, 'x')));
  }
}

TEST(DevServerTest, RestartKeepsEverything) {
  TempDir dir;
  std::string key, ws, fileId;
  {
    // The inner scope ends the first server before the second one opens the same data directory.
    LocalDevServer server(dir.path());
    key = apiKey(dir.path());
    ws = server.defaultWorkspace();
    Api api(server.port(), key, ws);
    auto r = api.upload("/models/pycodes/keep.py", "kept");
    ASSERT_EQ(r->status, 200);
    fileId = json::parse(r->body)["id"];
    ASSERT_EQ(devserverCommand(dir.path(), {"workspace", "add", "second"}).status, 0);
  }
  LocalDevServer server(dir.path());
  EXPECT_EQ(server.startOutput().find("created API key"), std::string::npos);
  EXPECT_EQ(apiKey(dir.path()), key);
  Api api(server.port(), key, ws);
  EXPECT_EQ(answer(api.download("/models/pycodes/keep.py")), "200 kept");
  // An empty prefix is allowed and lists the whole workspace; the same file ID as before shows
  // that the record was kept and not made anew.
  EXPECT_EQ(
      answer(api.get("/storage/list?prefix=")),
      "200 {\"items\":[{\"fileName\":\"/models/pycodes/keep.py\",\"id\":\"" + fileId + "\"}]}");
  auto list = devserverCommand(dir.path(), {"workspace", "list"});
  EXPECT_EQ(list.status, 0);
  // Nine characters follow the ID: a tab, the seven letters of "default" and a line feed. The next
  // check takes eight for "\tsecond\n", so the added workspace comes last.
  EXPECT_EQ(list.out.substr(0, ws.size() + 9), ws + "\tdefault\n");
  EXPECT_EQ(list.out.substr(list.out.size() - 8), "\tsecond\n");
}

// Polls a task until it ends; returns every status answer and log content seen.
struct Followed {
  std::vector<std::string> statuses;  // distinct, in order
  std::vector<std::string> logs;      // every content seen
  // The latest task document, still null if the first request failed.
  json last;
};

// Returns what it has after 15 seconds or a failed request, without reporting an error; callers
// notice through the last status they expect.
Followed follow(Api& api, const std::string& id) {
  Followed f;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = api.get("/task/" + id);
    if (!r || r->status != 200) break;
    f.last = json::parse(r->body);
    std::string status = f.last["status"];
    // Repeats are dropped, so PENDING, PENDING, RUNNING becomes two entries.
    if (f.statuses.empty() || f.statuses.back() != status) f.statuses.push_back(status);
    // The log is fetched after the status and before the loop can end. Once the status is final,
    // the log read here is therefore the complete one, and callers may compare `logs.back()` in
    // full.
    auto l = api.get("/task/" + id + "/logs");
    if (l && l->status == 200) {
      auto log = json::parse(l->body);
      EXPECT_TRUE(log["updatedAt"].is_number_integer());
      EXPECT_EQ(log["taskId"], id);
      f.logs.push_back(log["content"]);
    }
    if (status == "COMPLETED" || status == "FAILED" || status == "CANCELLED") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f;
}

TEST(DevServerTest, TaskLifecycle) {
  TempDir dir;
  // A run of 1.2 seconds gives the 100 ms polling several looks at the task between submission and
  // end.
  LocalDevServer server(dir.path(), {"--task-seconds", "1.2"});
  const std::string ws = server.defaultWorkspace();
  Api api(server.port(), apiKey(dir.path()), ws);
  // This text is 26 bytes long, the figure that the log line below repeats.
  ASSERT_EQ(api.upload("/models/scenarios/s1.scen.m", "{\"statsFilters\":[\"a\",\"b\"]}")->status,
            200);
  ASSERT_EQ(api.upload("/models/pycodes/pkg/__init__.py", "")->status, 200);
  // Not a .py file, so it must not appear among the Python files: the log counts 2, with the empty
  // __init__.py included.
  ASSERT_EQ(api.upload("/models/pycodes/pkg/notes.txt", "")->status, 200);
  ASSERT_EQ(api.upload("/models/pycodes/run.py", "import os\nos.system('false')\n")->status, 200);

  // The keys are written in sorted order, as the answer gives them, so the same text can serve in
  // the request and in the expected body.
  const std::string params =
      "{\"duration\":600,\"scenarioName\":\"s1\",\"stats:filters\":[\"a\","
      "\"b\"],\"workspace\":\"" +
      ws + "\"}";
  auto submitted =
      api.post("/task/submit", "{\"engineType\":\"QUORVANE\",\"parameters\":" + params + "}");
  ASSERT_EQ(submitted->status, 200) << submitted->body;
  auto task = json::parse(submitted->body);
  const std::string id = task["id"];
  EXPECT_EQ(submitted->body, "{\"engineType\":\"QUORVANE\",\"failureReason\":\"\",\"id\":\"" + id +
                                 "\",\"parameters\":" + params + ",\"status\":\"PENDING\"}");

  Followed f = follow(api, id);
  EXPECT_EQ(f.statuses.back(), "COMPLETED");
  EXPECT_EQ(f.statuses.front(), "PENDING");
  EXPECT_NE(std::find(f.statuses.begin(), f.statuses.end(), "RUNNING"), f.statuses.end());
  EXPECT_EQ(f.logs.back(), "task " + id + ": scenario s1 in workspace " + ws +
                               "\n"
                               "loaded scenario file /models/scenarios/s1.scen.m (26 bytes)\n"
                               "stats filters: a, b\n"
                               "python files: 2\n"
                               "using /models/pycodes/pkg/__init__.py\n"
                               "using /models/pycodes/run.py\n"
                               "simulating 600 s of model time\n"
                               "simulation completed\n");
  // The log only grows: each content is a prefix of the next, and it grew while running.
  for (std::size_t i = 1; i < f.logs.size(); ++i)
    EXPECT_EQ(f.logs[i].substr(0, f.logs[i - 1].size()), f.logs[i - 1]);
  std::set<std::string> distinct(f.logs.begin(), f.logs.end());
  // At least three different contents, so the log was seen growing and did not appear in one go.
  EXPECT_GE(distinct.size(), 3u);

  // A scenario that is not stored fails the task with a reason.
  auto missing = api.post("/task/submit",
                          "{\"engineType\":\"QUORVANE\",\"parameters\":{\"scenarioName\":\"nope\","
                          "\"workspace\":\"" +
                              ws + "\"}}");
  // Submitting succeeds although the scenario is absent; the failure shows up later, in the task's
  // status, reason and log.
  ASSERT_EQ(missing->status, 200);
  const std::string missingId = json::parse(missing->body)["id"];
  Followed m = follow(api, missingId);
  EXPECT_EQ(m.statuses.back(), "FAILED");
  EXPECT_EQ(m.last["failureReason"], "scenario file /models/scenarios/nope.scen.m not found");
  EXPECT_EQ(m.logs.back(), "task " + missingId + ": scenario nope in workspace " + ws +
                               "\nscenario file /models/scenarios/nope.scen.m not found\n");

  // Cancelling stops a task that has not ended; an ended one cannot be cancelled.
  auto third = api.post("/task/submit",
                        "{\"engineType\":\"QUORVANE\",\"parameters\":{\"scenarioName\":\"s1\"}}");
  const std::string thirdId = json::parse(third->body)["id"];
  // Sent straight after the submission, well inside the 1.2 seconds in which the task has not
  // ended. This submission also leaves out "workspace", which is optional.
  auto cancelled = api.post("/task/" + thirdId + "/cancel", "", "");
  ASSERT_EQ(cancelled->status, 200);
  EXPECT_EQ(json::parse(cancelled->body)["status"], "CANCELLED");
  // Waits longer than the run time of 1200 ms, so without the cancel the task would be COMPLETED
  // by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(json::parse(api.get("/task/" + thirdId)->body)["status"], "CANCELLED");
  EXPECT_EQ(answer(api.post("/task/" + id + "/cancel", "", "")), "409 task has already ended\n");

  // A task is visible only in its own workspace.
  auto added = devserverCommand(dir.path(), {"workspace", "add", "x"});
  ASSERT_EQ(added.status, 0);
  // The key is the same; just the workspace differs, and the answer is that of a task that does
  // not exist.
  Api other(server.port(), api.key, added.out.substr(0, added.out.find('\n')));
  EXPECT_EQ(answer(other.get("/task/" + id)), "404 task not found\n");
}

TEST(DevServerTest, BadSubmissions) {
  TempDir dir;
  LocalDevServer server(dir.path());
  const std::string ws = server.defaultWorkspace();
  Api api(server.port(), apiKey(dir.path()), ws);
  // Each row breaks one rule, and the answer names that rule. An array is valid JSON but gets the
  // same answer as text that does not parse. The parameters "workspace", "duration" and
  // "stats:filters" may be absent, yet are checked when they are given.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"not json", "400 body must be a JSON object\n"},
      {"[]", "400 body must be a JSON object\n"},
      {"{\"engineType\":\"OTHER\",\"parameters\":{\"scenarioName\":\"s\"}}",
       "400 engineType must be \"QUORVANE\"\n"},
      {"{\"engineType\":\"QUORVANE\"}", "400 parameters must be a JSON object\n"},
      {"{\"engineType\":\"QUORVANE\",\"parameters\":{\"scenarioName\":\"\"}}",
       "400 parameters.scenarioName must be a non-empty string\n"},
      {"{\"engineType\":\"QUORVANE\",\"parameters\":{\"scenarioName\":\"s\",\"workspace\":\"w\"}}",
       "400 parameters.workspace must equal the X-Workspace-Id header\n"},
      {"{\"engineType\":\"QUORVANE\",\"parameters\":{\"scenarioName\":\"s\",\"duration\":\"600\"}}",
       "400 parameters.duration must be a number\n"},
      {"{\"engineType\":\"QUORVANE\",\"parameters\":{\"scenarioName\":\"s\",\"stats:filters\":[1]}"
       "}",
       "400 parameters.stats:filters must hold strings only\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(answer(api.post("/task/submit", c.body)), c.want);
  }
}

TEST(DevServerTest, UpdateDocumentAndPageNeedNoKey) {
  TempDir dir;
  LocalDevServer server(dir.path(), {"--latest-version", "9.9.9"});
  // A bare client, which sends neither key nor workspace.
  httplib::Client http("127.0.0.1", server.port());
  auto doc = http.Get("/quorvane-cli/latest.json");
  // The address in the document carries this server's port, so a CLI pointed at the devserver is
  // sent back to the same devserver.
  EXPECT_EQ(answer(doc),
            "200 {\"latest\":\"9.9.9\",\"message\":\"quorvane 9.9.9 from the local "
            "devserver\",\"url\":\"http://127.0.0.1:" +
                std::to_string(server.port()) + "/quorvane-cli/\"}");
  EXPECT_EQ(doc->get_header_value("Content-Type"), "application/json");
  auto page = http.Get("/quorvane-cli/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<h1>quorvane 9.9.9</h1>"), std::string::npos);
}

TEST(DevServerCliTest, UsageErrors) {
  TempDir dir;
  // Wrong usage exits with 2, while the tests below expect 1 for a correct command that cannot be
  // carried out. The ranges differ at zero: a task may take 0 seconds, but a header timeout of 0
  // is refused.
  struct Case {
    std::vector<std::string> args;
    std::string firstErrLine;
  } cases[] = {
      {{"--listen", "8700"}, "quorvane-devserver: --listen needs HOST:PORT"},
      {{"--listen", "127.0.0.1:70000"}, "quorvane-devserver: --listen needs HOST:PORT"},
      {{"--task-seconds", "-1"},
       "quorvane-devserver: --task-seconds needs a number of seconds from 0 to 86400"},
      {{"--header-timeout", "0"},
       "quorvane-devserver: --header-timeout needs a number of seconds above 0, at most 3600"},
      {{"--bogus"}, "quorvane-devserver: unknown option --bogus"},
      {{"serve"}, "quorvane-devserver: unknown command serve"},
      {{"workspace", "add", ""}, "quorvane-devserver: the workspace name must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = devserverCommand(dir.path(), c.args);
    EXPECT_EQ(r.status, 2);
    // Just the first line is compared; other text may follow it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstErrLine);
  }
  auto help = devserverCommand(dir.path(), {"--help"});
  EXPECT_EQ(help.status, 0);
  // The expected text is 35 characters long, so this is a comparison of the beginning.
  EXPECT_EQ(help.out.substr(0, 35), "usage: quorvane-devserver [options]");
}

// A port that another server listens on is refused, rather than shared with it.
TEST(DevServerCliTest, PortInUseIsRefused) {
  TempDir dir;
  LocalDevServer first(dir.path());
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  // `timeout` ends the second server after ten seconds should it start after all, which gives a
  // failed status where the test would otherwise hang. It has a data directory of its own, so the
  // port is the one thing the two servers compete for.
  auto second = runProgram("timeout", {.args = {"10", QUORVANE_DEVSERVER_BINARY, "--data",
                                                dir / "second", "--listen", address}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "quorvane-devserver: cannot listen on " + address + "\n");
}

// A stop signal that comes at once after the start, before the server's listener runs, still
// ends the server.
TEST(DevServerCliTest, StopRightAfterStartEndsTheServer) {
  TempDir dir;
  // Whether the signal meets the gap depends on timing, so the start is tried ten times. The first
  // round makes the data directory and the others reuse it.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    LocalDevServer server(dir.path());
    server.stop();
    EXPECT_TRUE(WIFEXITED(server.exitStatus()) && WEXITSTATUS(server.exitStatus()) == 0);
  }
}

// --print-key reads an existing server only: with no data directory, or one that no server has
// started in, it fails, says which directory it looked at, and leaves nothing behind.
TEST(DevServerCliTest, PrintKeyNeverMakesAServer) {
  TempDir dir;
  support::mkdirAll(dir / "empty", 0700).value();
  dir.write("file", "");
  // Without --data the directory is quorvane-devserver-data below the working directory. Messages
  // show the absolute path, with the trailing slash of "missing/" removed, and they tell apart a
  // directory that is absent, one without a key, and a path that is a plain file.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--print-key"},
       "quorvane-devserver: data directory " + dir.path() +
           "/quorvane-devserver-data\nquorvane-devserver: no data directory at " + dir.path() +
           "/quorvane-devserver-data (start the server once to make one, or pass --data DIR)\n"},
      {{"--data", "missing/", "--print-key"},
       "quorvane-devserver: data directory " + dir.path() +
           "/missing\nquorvane-devserver: no data directory at " + dir.path() +
           "/missing (start the server once to make one, or pass --data DIR)\n"},
      {{"--data", dir / "empty", "--print-key"},
       "quorvane-devserver: data directory " + dir.path() +
           "/empty\nquorvane-devserver: no API key in " + dir.path() +
           "/empty/api_key (start the server once to make one)\n"},
      {{"--data", "file", "--print-key"},
       "quorvane-devserver: data directory " + dir.path() +
           "/file\nquorvane-devserver: " + dir.path() + "/file is not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The binary is run directly because devserverCommand would add a --data option of its own.
    // The working directory is the temporary one, so relative paths and the default name resolve
    // inside it.
    auto r = runProgram(QUORVANE_DEVSERVER_BINARY, {.args = c.args, .cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked after all the rows, so this covers traces left by any of them.
  EXPECT_FALSE(dir.exists("quorvane-devserver-data"));
  EXPECT_FALSE(dir.exists("missing"));
  EXPECT_FALSE(dir.exists("empty/api_key"));
  EXPECT_FALSE(dir.exists("empty/devserver.db"));

  // Once a server has run there, the key goes alone to standard output.
  { LocalDevServer server(dir.path()); }
  auto r = runProgram(QUORVANE_DEVSERVER_BINARY,
                      {.args = {"--data", "data", "--print-key"}, .cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard output equals the key file byte for byte, and the line about the directory goes to
  // standard error, so a caller can capture the output as it is.
  EXPECT_EQ(r.out, support::readFile(dir / "data/api_key").value_or("<missing>"));
  EXPECT_EQ(r.err, "quorvane-devserver: data directory " + dir.path() + "/data\n");
}

TEST(TaskProgressTest, StatusAndVisibleLinesFollowTheClock) {
  using devserver::TaskTimeline;
  // Submitted at 1000 ms for 6 s: pending until 2000, lines at 2000, 4500 and 7000, ends at 7000.
  const TaskTimeline run{1000, 6000, 0, 3, false};
  // With three lines between 2000 and 7000 the step is 5000 / 2 = 2500 ms, which puts the middle
  // one at 4500. A cancel time of 0, as in `run`, stands for a task that was not cancelled.
  TaskTimeline failing = run;
  failing.fails = true;
  TaskTimeline cancelled = run;
  // Between the first line at 2000 and the second at 4500, so the log must stay at one line
  // however late it is read.
  cancelled.cancelledMs = 3000;
  TaskTimeline cancelledLate = run;
  // Exactly the end time: the task has already completed at 7000, so the cancel has no effect.
  cancelledLate.cancelledMs = 7000;
  // With no run time the task is complete at the very moment of submission and both lines show at
  // once.
  const TaskTimeline instant{1000, 0, 0, 2, false};
  // The rows stand on both sides of each change, such as 1999 and 2000. The update time is that of
  // the latest visible line, or the submission time while there is none, so a cancel at 3000
  // leaves it at 2000. A clock earlier than the submission reads as pending.
  struct Case {
    const char* name;
    TaskTimeline t;
    std::int64_t now;
    std::string status;
    std::size_t lines;
    std::int64_t updatedMs;
  } cases[] = {
      {"clock went back", run, 500, "PENDING", 0, 1000},
      {"just submitted", run, 1000, "PENDING", 0, 1000},
      {"end of pending", run, 1999, "PENDING", 0, 1000},
      {"running", run, 2000, "RUNNING", 1, 2000},
      {"second line", run, 4500, "RUNNING", 2, 4500},
      {"before the end", run, 6999, "RUNNING", 2, 4500},
      {"completed", run, 7000, "COMPLETED", 3, 7000},
      {"long after", run, 99999, "COMPLETED", 3, 7000},
      {"failed", failing, 7000, "FAILED", 3, 7000},
      {"before the cancel", cancelled, 2999, "RUNNING", 1, 2000},
      {"cancelled", cancelled, 3000, "CANCELLED", 1, 2000},
      {"log frozen by the cancel", cancelled, 9000, "CANCELLED", 1, 2000},
      {"cancel after the end", cancelledLate, 9000, "COMPLETED", 3, 7000},
      {"no run time", instant, 1000, "COMPLETED", 2, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = devserver::taskProgress(c.t, c.now);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.visibleLines, c.lines);
    EXPECT_EQ(p.updatedMs, c.updatedMs);
  }
}

}  // namespace
}  // namespace quorvane::testing
