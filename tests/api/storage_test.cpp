/*
 * Checks the storage client's list, download, upload and delete calls over HTTP against two kinds
 * of test server. RawHttpServer answers from a lambda, so a test can dictate the exact body or
 * break an answer off. FakePlatform holds files put there beforehand and records the requests it
 * gets, so tests compare both the outcome and the bytes that were sent. Each test creates its own
 * server and then a client from that server's URL. Listing results pass through one formatter, so
 * success and failure can both be compared as plain strings.
 */
#include "api/storage.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/json.hpp"
#include "testing/fake_platform.hpp"
#include "testing/temp_dir.hpp"

namespace quorvane::api {
namespace {

using testing::Answer;
using testing::FakePlatform;
using testing::RawHttpServer;
using testing::Route;

// Flattens a listing into one comparable string: entries become ID:FileName joined by commas, and
// a failure becomes "error: " plus its message. An empty listing gives "", while a single entry
// with both fields blank gives ":", so the two stay distinguishable.
std::string show(const support::Result<std::vector<StoredObject>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s;
  for (const auto& o : *r) s += (s.empty() ? "" : ",") + o.ID + ":" + o.FileName;
  return s;
}

// Pins down how lenient the decoder is. Keys match in any letter case, a missing or null items
// gives an empty listing, a null entry becomes a blank one, and text after the first value is
// ignored. For repeated keys the last non-null value wins: "/a", then "/b", then null leaves "/b",
// and a second items array replaces the first rather than adding to it. An empty body is an error,
// not an empty listing.
TEST(StorageTest, ListingDecoding) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"items":null})", ""},
      {R"({})", ""},
      {"null", ""},
      {R"({"items":[]} trailing text)", ""},
      {R"({"total":1,"items":[{"id":"1","fileName":"/elsewhere/a.py","size":3}]})",
       "1:/elsewhere/a.py"},
      {R"({"ITEMS":[{"Id":"2","FILENAME":"/b"},null]})", "2:/b,:"},
      {R"({"items":[{"id":"1"}],"items":[{"id":"3"}]})", "3:"},
      {"",
       "error: json: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {R"({"items":{}})",
       "error: json: cannot decode object into field \"items\" of type []storedObject"},
      {R"({"items":[{"id":1}]})",
       "error: json: cannot decode number into field \"id\" of type string"},
      {R"([1])", "error: json: cannot decode array into a record"},
      {R"("text")", "error: json: cannot decode string into a record"},
      {R"({"items":[{"fileName":"/a","FileName":"/b","FILENAME":null}]})", ":/b"},
      {R"({"items":[{"id":"1"}],"items":null})", "1:"},
      {R"({"items":[1]})", "error: json: cannot decode number into a record"},
      {R"({"items":[{"fileName":["/a"]}]})",
       "error: json: cannot decode array into field \"fileName\" of type string"},
      // A malformed document is reported as such, even after a value of the wrong type.
      {R"({"items":{}, x)",
       "error: " + support::parseFirstJsonValue(R"({"items":{}, x)").error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The handler captures the case by reference, which works because the server is destroyed at
    // the end of each iteration, before the case goes away.
    RawHttpServer server([&](const testing::WireRequest&) { return Answer::json(c.body); });
    auto client = testing::apiClientFor(server.url());
    EXPECT_EQ(show(listObjects(client, "/models/pycodes/")), c.want);
  }
}

// A listing whose body breaks off is asked for again and read from its beginning, whether the
// break comes inside its value or in what follows it; the entries of the broken attempt are not
// kept.
TEST(StorageTest, ListingWithTooManyEntriesFails) {
  // One entry is already in the opening text and the loop adds kMaxListingEntries more, so the
  // body holds 1,000,001 entries, the smallest count that breaks the limit of 1,000,000.
  std::string body = R"({"items":[{})";
  for (std::size_t i = 1; i <= kMaxListingEntries; ++i) body += ",{}";
  body += "]}";
  RawHttpServer server([&](const testing::WireRequest&) { return Answer::json(body); });
  server.keepBodies(false);
  auto client = testing::apiClientFor(server.url());
  auto items = listObjects(client, kPycodesPrefix);
  // Must stop the test here on unexpected success, since the next line reads the error, which
  // exists only in a failed result.
  ASSERT_FALSE(items) << items->size() << " entries";
  EXPECT_EQ(items.error().message(), "listing /models/pycodes/ holds more than 1000000 entries");
}

TEST(StorageTest, ListingCutOffIsReadAgainWhole) {
  const std::string items = R"({"items":[{"id":"1","fileName":"/a"},{"id":"2","fileName":"/b"}])";
  // 256 << 10 is 262,144 bytes, which puts a long stretch after the entries in both bodies.
  const std::string filler(256 << 10, 'x');
  // In the first body the filler sits inside a string member, so the JSON value stays open until
  // the very end. In the second the value closes before the filler, so the entries are complete
  // even though the answer is not.
  for (const std::string& body :
       {items + R"(, "more": ")" + filler + "\"}", items + "}" + filler}) {
    // Traces the length rather than the text, which would flood a failure message with filler.
    SCOPED_TRACE(body.size());
    int requests = 0;
    RawHttpServer server([&](const testing::WireRequest&) {
      Answer a = Answer::json(body);
      // Only the first answer is cut off. A count of exactly 2 afterwards shows one repeat, and
      // the expected string would show duplicates if entries from the first attempt were kept.
      if (++requests == 1) a.mode = Answer::Mode::CutOff;
      return a;
    });
    auto client = testing::apiClientFor(server.url());
    EXPECT_EQ(show(listObjects(client, "/models/pycodes/")), "1:/a,2:/b");
    EXPECT_EQ(requests, 2);
  }
}

TEST(StorageTest, CategoryListingsAskForTheirPrefix) {
  FakePlatform fake;
  fake.putFile("ws", "/models/pycodes/p/a.py", "a");
  fake.putFile("ws", "/models/procs/m.pr.m", "m");
  fake.putFile("ws", "/models/pipelines/s.ps.m", "s");
  // Shares the procs prefix but is stored under "other", so it must not show up in the procs
  // listing expected below.
  fake.putFile("other", "/models/procs/x.pr.m", "x");
  auto client = testing::apiClientFor(fake.url());
  EXPECT_EQ(show(listObjects(client, kPycodesPrefix)), "obj-1:/models/pycodes/p/a.py");
  EXPECT_EQ(show(listObjects(client, kProcsPrefix)), "obj-2:/models/procs/m.pr.m");
  EXPECT_EQ(show(listObjects(client, kPipelinesPrefix)), "obj-3:/models/pipelines/s.ps.m");
  std::vector<std::string> targets;
  for (const auto& r : fake.requests()) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /storage/list?prefix=%2Fmodels%2Fpycodes%2F",
                         "GET /storage/list?prefix=%2Fmodels%2Fprocs%2F",
                         "GET /storage/list?prefix=%2Fmodels%2Fpipelines%2F",
                     }));
}

TEST(StorageTest, DownloadEncodesNamesAndReturnsBytes) {
  // The second name covers the characters that matter in a query: a space becomes + while a
  // literal + becomes %2B, so the two cannot be confused. Its content is built with an explicit
  // length because a plain literal would end at the NUL byte. The third case expects an empty file
  // to be a success with an empty string.
  struct Case {
    std::string name, content, wantTarget;
  } cases[] = {
      {"/models/pycodes/a.py", "print(1)\n",
       "/storage/download?filename=%2Fmodels%2Fpycodes%2Fa.py"},
      {"/models/pycodes/a&b=c+d e%.py", std::string("\0\xff\r\n", 4),
       "/storage/download?filename=%2Fmodels%2Fpycodes%2Fa%26b%3Dc%2Bd+e%25.py"},
      {"/models/pycodes/中文.py", "",
       "/storage/download?filename=%2Fmodels%2Fpycodes%2F%E4%B8%AD%E6%96%87.py"},
  };
  FakePlatform fake;
  auto client = testing::apiClientFor(fake.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.putFile("ws", c.name, c.content);
    auto got = downloadByFileName(client, c.name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.content);
    EXPECT_EQ(fake.requests().back().target, c.wantTarget);
  }
  // A refused download reports the method, path without its query, status and the server's body.
  EXPECT_EQ(downloadByFileName(client, "/nope").error().message(),
            "GET /storage/download 失败: HTTP 404: {\"error\":\"file not found\"}");
}

TEST(StorageTest, UploadBodyIsExactOnTheWire) {
  testing::TempDir dir;
  // The first content contains CRLFs and a line starting with two dashes, which must pass through
  // unchanged. In the last case, the local name has its quotation mark and backslash escaped in
  // the header, while the remote name travels unescaped as the value of its own part.
  struct Case {
    std::string localName, content, remoteName, wantDisposition;
  } cases[] = {
      {"local.py", "x = 1\r\n--not-a-boundary\r\n", "/models/pycodes/pkg/remote.py", "local.py"},
      {"empty.py", "", "/models/pycodes/empty.py", "empty.py"},
#ifndef _WIN32
      // POSIX only: a local name Windows cannot hold (a quotation mark and a backslash).
      {"q\"uo\\te.py", std::string("\0\xff", 2), "/models/pycodes/a&b \"c\"\\é.py",
       "q\\\"uo\\\\te.py"},
#endif
  };
  FakePlatform fake;
  auto client = testing::apiClientFor(fake.url());
  std::set<std::string> boundaries;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.localName);
    // Files are written under sub/, yet the expected disposition has only the last path component,
    // so the local directory must not be sent.
    dir.write("sub/" + c.localName, c.content);
    auto up = uploadFile(client, c.remoteName, dir / ("sub/" + c.localName));
    ASSERT_TRUE(up) << up.error().message();
    auto r = fake.requests().back();
    std::smatch m;
    // Kept in a named variable because the match results hold iterators into this string; a
    // temporary would leave them dangling.
    std::string contentType = r.header("Content-Type");
    ASSERT_TRUE(std::regex_match(contentType, m,
                                 std::regex("multipart/form-data; boundary=([0-9a-f]{60})")))
        << contentType;
    const std::string b = m[1];
    boundaries.insert(b);
    // The boundary differs per upload, so the expected body is rebuilt around the one captured
    // from the header: the file part first, then the remote name, then the closing delimiter with
    // its trailing dashes.
    const std::string want =
        "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
        c.wantDisposition + "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n" +
        c.content + "\r\n--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"filename\"\r\n\r\n" + c.remoteName + "\r\n--" + b +
        "--\r\n";
    EXPECT_EQ(r.method + " " + r.target, "POST /storage/upload");
    EXPECT_EQ(r.body, want);
    // The raw request must end with the same bytes, so nothing may follow the closing delimiter.
    EXPECT_EQ(r.raw.substr(r.raw.size() - want.size()), want);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
    EXPECT_EQ(fake.file("ws", c.remoteName), c.content);
  }
  // The set drops duplicates, so its size equals the number of cases only if no boundary was used
  // twice.
  EXPECT_EQ(boundaries.size(), std::size(cases));
}

TEST(StorageTest, UploadOfUnreadableFileSendsNothing) {
  testing::TempDir dir;
  FakePlatform fake;
  auto client = testing::apiClientFor(fake.url());
  std::string missing = dir / "missing.py";
  EXPECT_EQ(uploadFile(client, "/models/pycodes/missing.py", missing).error().message(),
            "open " + missing + ": No such file or directory");
  // A directory is reported at the read step, not the open step, hence the different prefix from
  // the missing file.
  EXPECT_EQ(uploadFile(client, "/models/pycodes/d", dir.path()).error().message(),
            "read " + dir.path() + ": Is a directory");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(StorageTest, DeleteSendsAnEmptyPost) {
  FakePlatform fake;
  fake.putFile("ws", "/models/procs/a b.pr.m", "x");
  auto client = testing::apiClientFor(fake.url());
  ASSERT_TRUE(deleteFile(client, "/models/procs/a b.pr.m"));
  auto r = fake.requests().back();
  EXPECT_EQ(r.method + " " + r.target,
            "POST /storage/delete?filename=%2Fmodels%2Fprocs%2Fa+b.pr.m");
  // The length header must be present and zero even though the POST has no body.
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(fake.file("ws", "/models/procs/a b.pr.m"));
}

// Only answers that may be large are asked for compressed: a server that compresses the small
// answer of every upload and deletion spends more time on it than the bytes save.
TEST(StorageTest, OnlyListingsAskForACompressedAnswer) {
  testing::TempDir dir;
  dir.write("a.py", "x");
  FakePlatform fake;
  fake.putFile("ws", "/models/pycodes/b.py", "y");
  auto client = testing::apiClientFor(fake.url());
  // The order of these four calls fixes the order of the expected list, and the deletion targets
  // the file uploaded just before it.
  ASSERT_TRUE(listObjects(client, kPycodesPrefix));
  ASSERT_TRUE(downloadByFileName(client, "/models/pycodes/b.py"));
  ASSERT_TRUE(uploadFile(client, "/models/pycodes/a.py", dir / "a.py"));
  ASSERT_TRUE(deleteFile(client, "/models/pycodes/a.py"));
  std::vector<std::string> seen;
  for (const auto& r : fake.requests()) {
    // The query is cut off so that only method and path are compared. The upload target has no
    // question mark; find then returns npos and substr keeps the whole target.
    seen.push_back(r.method + " " + r.target.substr(0, r.target.find('?')) +
                   (r.header("Accept-Encoding") == "<absent>" ? "" : " compressed"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /storage/list compressed", "GET /storage/download",
                                            "POST /storage/upload", "POST /storage/delete"}));
}

}  // namespace
}  // namespace quorvane::api
