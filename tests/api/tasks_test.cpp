/*
 * Checks the API client's workspace, task and scenario-filter calls against servers started by the
 * tests, looking at both ends: the request that arrived and the value or error text the caller
 * got. Table-driven tests use a RawHttpServer whose handler returns a fixed body, so malformed
 * answers can be fed in. FakePlatform stands in where a working task service is needed, or where
 * its request record must show that nothing was sent. The server has to exist before the client,
 * because the client is built from its url.
 */
#include "api/tasks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/json_writer.hpp"
#include "testing/fake_platform.hpp"

namespace quorvane::api {
namespace {

using support::JsonValue;
using testing::Answer;
using testing::FakePlatform;
using testing::RawHttpServer;
using testing::Route;

// The id is compared exactly: `W1` and ` w1` do not match `w1`. Of two entries with the same id
// the first wins, so the first row gives A, not B. A null, missing or empty list ends in the same
// not-found message, and `defaultId` is no substitute for an entry in the list.
TEST(TasksTest, GetWorkspaceByID) {
  struct Case {
    std::string body, id, want;
  } cases[] = {
      {R"({"items":[{"id":"w1","name":"A"},{"id":"w1","name":"B"}],"defaultId":"w2"})", "w1",
       "w1:A"},
      {R"({"items":[{"id":"w1","name":"A"}]})", "W1", "error: 未找到指定的 Workspace: W1"},
      {R"({"items":[{"id":"w1","name":"A"}]})", " w1", "error: 未找到指定的 Workspace:  w1"},
      {R"({"items":null})", "w1", "error: 未找到指定的 Workspace: w1"},
      {R"({"defaultId":"w1"})", "w1", "error: 未找到指定的 Workspace: w1"},
      {R"({"items":[]})", "w1", "error: 未找到指定的 Workspace: w1"},
      {R"({"items":[{"id":"w1","name":7}]})", "w1",
       "error: json: cannot decode number into field \"name\" of type string"},
      {"", "w1",
       "error: json: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.id);
    // A new server for each row keeps the request count below at one per lookup. The handler holds
    // `c` by reference, which is valid because the server ends with the iteration.
    RawHttpServer server([&](const testing::WireRequest&) { return Answer::json(c.body); });
    auto client = testing::apiClientFor(server.url(), "");
    auto w = getWorkspaceByID(client, c.id);
    // Success and failure are folded into one string so that a single column covers both; only the
    // chosen branch runs, so `w` is not dereferenced on an error.
    EXPECT_EQ(w ? w->ID + ":" + w->Name : "error: " + w.error().message(), c.want);
    // This has to be an ASSERT, since the next line indexes the first request. One request even
    // for a body that cannot be decoded also shows that the lookup does not retry.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method + " " + server.requests()[0].target, "GET /workspaces");
  }
}

// The empty id is refused before any traffic, unlike an unknown id, which costs a request for the
// list.
TEST(TasksTest, EmptyWorkspaceIdSendsNothing) {
  FakePlatform fake;
  auto client = testing::apiClientFor(fake.url(), "");
  EXPECT_EQ(getWorkspaceByID(client, "").error().message(), "workspace_id 不能为空");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(TasksTest, SubmitBodyIsCompactAndSorted) {
  FakePlatform fake;
  auto client = testing::apiClientFor(fake.url());
  JsonValue params = JsonValue::makeObject({
      {"workspace", JsonValue::makeString("ws-1")},
      {"scenarioName", JsonValue::makeString("a<b>&c")},
      {"stats:filters",
       JsonValue::makeArray({JsonValue::makeString("x"), JsonValue::makeString("y")})},
      {"duration", JsonValue::makeInt(600)},
      {"ratio", JsonValue::makeDouble(0.25)},
  });
  auto task = submitQuorvaneTask(client, params);
  ASSERT_TRUE(task) << task.error().message();
  auto r = fake.requests().back();
  const std::string want =
      R"({"engineType":"QUORVANE","parameters":{"duration":600,"ratio":0.25,)"
      R"("scenarioName":"a\u003cb\u003e\u0026c","stats:filters":["x","y"],"workspace":"ws-1"}})";
  EXPECT_EQ(r.method + " " + r.target, "POST /task/submit");
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The length counts the escaped body, where each of `<`, `>` and `&` takes six bytes.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(task->ID, "task-1");
  EXPECT_EQ(task->EngineType, "QUORVANE");
  EXPECT_EQ(task->Status, "PENDING");
  const JsonValue* duration = task->Parameters.find("duration");
  ASSERT_NE(duration, nullptr);
  // 600 was sent as an integer but comes back as a double: numbers in the answer's parameters must
  // be read through `d`, whatever kind was submitted.
  EXPECT_EQ(duration->kind, JsonValue::Kind::Double);
  EXPECT_EQ(duration->d, 600.0);
}

// JSON has no spelling for NaN or the infinities, so the submit fails while the body is being
// written. The empty request list at the end covers all four attempts.
TEST(TasksTest, SubmitRefusesValuesWithoutJsonForm) {
  FakePlatform fake;
  auto client = testing::apiClientFor(fake.url());
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), inf, -inf}) {
    auto params = JsonValue::makeObject({{"x", JsonValue::makeDouble(bad)}});
    EXPECT_FALSE(submitQuorvaneTask(client, params));
  }
  EXPECT_EQ(submitQuorvaneTask(client,
                               JsonValue::makeObject({{"x", JsonValue::makeDouble(std::nan(""))}}))
                .error()
                .message(),
            "json: unsupported value: NaN");
  EXPECT_TRUE(fake.requests().empty());
}

// The id is escaped so that it stays one segment: `a/b` becomes `a%2Fb` and cannot name another
// route. `.` and `..` are escaped too, because bare they would be steps in the path, while `...`
// is an ordinary name and stays. An empty id is not refused here; it yields `/task/` and
// `/task//logs`.
TEST(TasksTest, TaskIdIsOnePathSegment) {
  struct Case {
    std::string id, wantTask, wantLogs;
  } cases[] = {
      {"task-1", "/task/task-1", "/task/task-1/logs"},
      {"a/b", "/task/a%2Fb", "/task/a%2Fb/logs"},
      {"a b%?#", "/task/a%20b%25%3F%23", "/task/a%20b%25%3F%23/logs"},
      {"$&+:=@.~_", "/task/$&+:=@.~_", "/task/$&+:=@.~_/logs"},
      {"..", "/task/%2E%2E", "/task/%2E%2E/logs"},
      {".", "/task/%2E", "/task/%2E/logs"},
      {"...", "/task/...", "/task/.../logs"},
      {"", "/task/", "/task//logs"},
  };
  RawHttpServer server([](const testing::WireRequest&) { return Answer::json("{}"); });
  auto client = testing::apiClientFor(server.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // One server serves all rows, so the record is emptied first; otherwise the count of two would
    // hold for the first row only.
    server.clearRequests();
    ASSERT_TRUE(getTask(client, c.id));
    ASSERT_TRUE(getTaskLog(client, c.id));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, c.wantTask);
    EXPECT_EQ(reqs[1].target, c.wantLogs);
  }
}

// Missing and null fields become an empty string or 0, and text after the first JSON value is
// ignored. An int64 field takes only an integer literal: `1e3` is refused although its value is
// whole.
TEST(TasksTest, AnswerDecoding) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"taskId":"t","content":"line\n","updatedAt":17})", "log t|line\n|17"},
      {R"({"taskId":"t","updatedAt":null} extra)", "log t||0"},
      {R"({"updatedAt":1.5})",
       "log error: json: cannot decode number into field \"updatedAt\" of type int64"},
      {R"({"updatedAt":1e3})",
       "log error: json: cannot decode number into field \"updatedAt\" of type int64"},
      {R"({"updatedAt":"5"})",
       "log error: json: cannot decode string into field \"updatedAt\" of type int64"},
      {R"({"id":"t","status":"FAILED","failureReason":"boom","parameters":{"n":3,"m":[1,{"k":2}]}})",
       "task t|FAILED|boom|{\"m\":[1,{\"k\":2}],\"n\":3}"},
      {R"({"id":"t","parameters":[1]})",
       "task error: json: cannot decode array into field \"parameters\" of type "
       "map[string]interface {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawHttpServer server([&](const testing::WireRequest&) { return Answer::json(c.body); });
    auto client = testing::apiClientFor(server.url());
    std::string got;
    // The first word of the expected text selects the call, so a row's `want` must start with
    // `log` or `task`.
    if (c.want.starts_with("log")) {
      auto l = getTaskLog(client, "t");
      got = l ? "log " + l->TaskID + "|" + l->Content + "|" + std::to_string(l->UpdatedAt)
              : "log error: " + l.error().message();
    } else {
      auto t = getTask(client, "t");
      // The parameters are written back as JSON so that nested values compare as text; `m` comes
      // out before `n` although the answer had them the other way round.
      got = t ? "task " + t->ID + "|" + t->Status + "|" + t->FailureReason + "|" +
                    *support::writeJson(t->Parameters, support::JsonStyle::Compact)
              : "task error: " + t.error().message();
      if (t) {
        EXPECT_EQ(t->Parameters.find("n")->kind, JsonValue::Kind::Double);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TasksTest, FakeTaskServiceFollowsItsScript) {
  FakePlatform fake;
  fake.setTaskScript({.statuses = {"RUNNING", "FAILED"},
                      .logChunks = {"a\n", "b\n"},
                      .failureReason = "out of memory"});
  auto client = testing::apiClientFor(fake.url());
  auto task = submitQuorvaneTask(client, JsonValue::makeObject());
  ASSERT_TRUE(task);
  std::string seen;
  // Three rounds against two scripted statuses show that the last status repeats. The log grows by
  // one chunk a round, from `a` to `a` and `b`, then stays; the failure reason appears only
  // together with FAILED.
  for (int i = 0; i < 3; ++i) {
    auto t = getTask(client, task->ID);
    auto l = getTaskLog(client, task->ID);
    ASSERT_TRUE(t && l);
    seen += t->Status + "/" + t->FailureReason + "/" + l->Content + ";";
  }
  EXPECT_EQ(seen, "RUNNING//a\n;FAILED/out of memory/a\nb\n;FAILED/out of memory/a\nb\n;");
  EXPECT_EQ(fake.submittedParameters(), std::vector<std::string>{"{}"});
}

// Filters are optional: a body that is not an object with an array under exactly `statsFilters`
// gives an empty list, not an error. Elements that are not strings are skipped, and the last of
// two equal keys wins. Text after the JSON value makes the whole body unusable here, unlike in
// task answers. The row of 100000 brackets requires that very deep nesting also ends in an empty
// list.
TEST(TasksTest, ScenarioStatsFilters) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"statsFilters":["a",1,"b",null,{"c":1}]})", "a|b|"},
      {R"({"statsFilters":[]})", ""},
      {R"({"statsFilters":["a"],"statsFilters":["b"]})", "b|"},
      {R"({"StatsFilters":["a"]})", ""},
      {R"({"statsFilters":"a"})", ""},
      {R"({"other":1})", ""},
      {R"({"statsFilters":["a"]} trailing)", ""},
      {R"(["a"])", ""},
      {R"("a")", ""},
      {"null", ""},
      {"not json", ""},
      {"", ""},
      {std::string(100000, '['), ""},
  };
  for (const auto& c : cases) {
    // The trace is cut because the last row's body is 100000 characters long.
    SCOPED_TRACE(c.body.substr(0, 60));
    RawHttpServer server([&](const testing::WireRequest&) { return Answer::json(c.body); });
    auto client = testing::apiClientFor(server.url());
    auto filters = loadScenarioStatsFilters(client, "my scen");
    ASSERT_TRUE(filters) << filters.error().message();
    std::string got;
    for (const auto& f : *filters) got += f + "|";
    EXPECT_EQ(got, c.want);
    // The path is escaped as a query value, so the blank in `my scen` becomes `+`, not `%20` as in
    // a task id.
    EXPECT_EQ(server.requests().back().target,
              "/storage/download?filename=%2Fmodels%2Fscenarios%2Fmy+scen.scen.m");
  }
  FakePlatform fake;
  auto client = testing::apiClientFor(fake.url());
  // A failed download, unlike an unusable body, does reach the caller as an error, with the status
  // and the answer's text.
  EXPECT_EQ(loadScenarioStatsFilters(client, "none").error().message(),
            "GET /storage/download 失败: HTTP 404: {\"error\":\"file not found\"}");
}

}  // namespace
}  // namespace quorvane::api
