/*
 * Checks the URL functions with tables of input and exact expected text: parsing, the test for
 * usable request URLs, resolving a path against a base, removing dot segments, and the encoders.
 * Parsed URLs are flattened to one string by parts(), so a single comparison covers every
 * component, or the error message when parsing fails.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace quorvane::net {
namespace {

// Components as "scheme|userinfo|host|port|path|?query|#fragment" ("-" for absent parts).
std::string parts(std::string_view ref) {
  auto u = parseUrl(ref);
  if (!u) return "error: " + u.error().message();
  // Scheme and port show "-" when empty, while userinfo, host, query and fragment go by their
  // flags, so a query that is present but empty would show as "?" and not as "-". The path has no
  // mark for absence: an empty reference gives "-|-|-|-||-|-".
  return (u->scheme.empty() ? "-" : u->scheme) + "|" + (u->hasUserinfo ? u->userinfo : "-") + "|" +
         (u->hasAuthority ? u->host : "-") + "|" + (u->port.empty() ? "-" : u->port) + "|" +
         u->path + "|" + (u->hasQuery ? "?" + u->query : "-") + "|" +
         (u->hasFragment ? "#" + u->fragment : "-");
}

// Text before a first colon is read as a scheme, so "localhost:8080" has scheme localhost and path
// 8080, with no host or port. In "a/b:c" the slash comes first and the whole is a path; "1a:b"
// fails because a scheme cannot start with a digit.
TEST(UrlTest, ParseTable) {
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"http://127.0.0.1:8700", "http|-|127.0.0.1|8700||-|-"},
      {"https://u:p@Host.example/api/v1?x=1&y#frag",
       "https|u:p|Host.example|-|/api/v1|?x=1&y|#frag"},
      {"http://[::1]:80/", "http|-|[::1]|80|/|-|-"},
      {"http://[v1.fe]/", "http|-|[v1.fe]|-|/|-|-"},
      {"http://[::ffff:10.0.0.1]/", "http|-|[::ffff:10.0.0.1]|-|/|-|-"},
      {"example.com", "-|-|-|-|example.com|-|-"},
      {"localhost:8080", "localhost|-|-|-|8080|-|-"},
      {"//host/p", "-|-|host|-|/p|-|-"},
      {"", "-|-|-|-||-|-"},
      {"http://h/a%20b", "http|-|h|-|/a%20b|-|-"},
      {"http://a b/", "error: parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h:80x/", "error: parse \"http://h:80x/\": invalid port \":80x\" after host"},
      {"http://h/%zz", "error: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "error: parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h/a b", "error: parse \"http://h/a b\": invalid character \" \" in path"},
      {"http://h/?q=\"", "error: parse \"http://h/?q=\"\": invalid character \"\"\" in query"},
      {"http://[::1/", "error: parse \"http://[::1/\": missing ']' in host"},
      {"http://[1:2:3]/", "error: parse \"http://[1:2:3]/\": invalid IP literal \"[1:2:3]\""},
      {"://h", "error: parse \"://h\": missing protocol scheme"},
      {"a/b:c", "-|-|-|-|a/b:c|-|-"},
      {"1a:b", "error: parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/\xc3\xa9",
       "error: parse \"http://h/\xc3\xa9\": invalid character \"\\xC3\" in path"},
      // The password never shows in a message.
      {"http://user:secret@a b/",
       "error: parse \"http://user:xxxxx@a b/\": invalid character \" \" in host name"},
      {"http://user:se cret@h/", "error: parse \"http://user:xxxxx@h/\": invalid userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(parts(c.ref), c.want);
  }
}

// Requests and the stored server address go only to http and https URLs with a host and, if
// given, a port from 1 to 65535.
TEST(UrlTest, UnusableUrlReasonTable) {
  // An empty reason means the URL can be used. Ports are judged by value, so 0065535 passes, and
  // the thirty-digit port must be refused, not wrap round into the valid range.
  struct Case {
    std::string url, reason;
  } cases[] = {
      {"http://h", ""},
      {"HTTPS://h:443/p", ""},
      {"http://h:1", ""},
      {"http://h:65535", ""},
      {"http://h:0065535", ""},
      {"http://h:", ""},  // an empty port is the scheme's own
      {"http://h:65536", "invalid port \"65536\""},
      {"http://h:99999", "invalid port \"99999\""},
      {"http://h:0", "invalid port \"0\""},
      {"http://h:123456789012345678901234567890",
       "invalid port \"123456789012345678901234567890\""},
      {"ftp://h", "unsupported protocol scheme \"ftp\""},
      {"h:8700", "unsupported protocol scheme \"h\""},
      {"http:/h", "no Host in request URL"},
      {"http://a b", "parse \"http://a b\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The parse result goes in unchecked: when parsing failed, the reason is the parse error's own
    // message, as in the last row.
    EXPECT_EQ(unusableUrlReason(parseUrl(c.url)), c.reason);
  }
}

// The base's path, query, fragment and userinfo are all dropped. A base without a host adds none:
// "example.com" parses as a path and leaves only the new path, while "localhost:8080" leaves its
// scheme, giving "localhost:/x".
TEST(UrlTest, ResolvePathKeepsOnlySchemeAndHost) {
  struct Case {
    std::string base, path, query, want;
  } cases[] = {
      {"http://h:1/api?x=1#f", "/storage/list", "", "http://h:1/storage/list"},
      {"http://user:pw@h/", "/a", "k=v", "http://h/a?k=v"},
      {"https://[::1]:8443", "/", "", "https://[::1]:8443/"},
      {"example.com", "/storage/list", "", "/storage/list"},
      {"localhost:8080", "/x", "", "localhost:/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.path);
    auto base = parseUrl(c.base);
    // The base is dereferenced next, so a failed parse has to end the test here.
    ASSERT_TRUE(base);
    EXPECT_EQ(resolvePath(*base, c.path, c.query).toString(), c.want);
  }
}

// In "/a/b/c/./../../g" the "." goes, the two ".." take away c and b, and "/a/g" is left. Steps
// above the root stop there, a final "." or ".." leaves a trailing slash, and empty segments are
// kept.
TEST(UrlTest, RemoveDotSegments) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"/./a", "/a"},
      {"/../../a", "/a"},
      {"/a/.", "/a/"},
      {"/a/..", "/"},
      {"/a/b/..", "/a/"},
      {"/a//b/../c", "/a//c"},
      {"//x", "//x"},
      {"/a/.b/..c", "/a/.b/..c"},
      {"/", "/"},
      {"/task//logs", "/task//logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(removeDotSegments(c.in), c.want);
  }
}

TEST(UrlTest, Encoders) {
  EXPECT_EQ(queryEscape("/models/a b&c=d+e%f~_-.\xc3\xa9"),
            "%2Fmodels%2Fa+b%26c%3Dd%2Be%25f~_-.%C3%A9");
  // Keys come out in byte order, so B precedes a, and the values of one key keep their order. An
  // empty value still gives "B=", but a key with no values gives nothing.
  EXPECT_EQ(encodeQuery({{"z", {"1", "2"}}, {"a", {"x y"}}, {"B", {""}}, {"empty", {}}}),
            "B=&a=x+y&z=1&z=2");
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(pathSegmentEscape("a/b%c d$&+:=@-_.~?#\xc3\xa9"),
            "a%2Fb%25c%20d$&+:=@-_.~%3F%23%C3%A9");
  // A segment of plain dots would be taken as a step by removeDotSegments, so its dots are
  // escaped; those inside longer names stay.
  EXPECT_EQ(pathSegmentEscape(".."), "%2E%2E");
  EXPECT_EQ(pathSegmentEscape("."), "%2E");
  // Malformed escapes pass through unchanged here, where parseUrl refuses them.
  EXPECT_EQ(percentDecode("/a%20b/%E4%B8%AD/%zz/%2"), "/a b/\xe4\xb8\xad/%zz/%2");
}

}  // namespace
}  // namespace quorvane::net
