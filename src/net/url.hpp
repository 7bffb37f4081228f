#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorvane::net {

// A URL reference split into its RFC 3986 components, each kept in its encoded form.
struct Url {
  std::string scheme;  // without ":"; empty for a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string userinfo;
  std::string host;  // an IP literal keeps its brackets
  std::string port;  // digits only; empty when absent or empty
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // The reference recomposed (RFC 3986 section 5.3).
  std::string toString() const;
};

// The reference with the password of its user information replaced by "xxxxx". Works on any
// text, parsed or not, so that a failure message never shows a password.
std::string redactUrl(std::string_view ref);

// Parses `ref` by the URI-reference grammar of RFC 3986. Fails with `parse "REF": reason`,
// the password of any user information shown as "xxxxx".
support::Result<Url> parseUrl(std::string_view ref);

// Why `url` cannot be sent, or empty when its scheme is http or https, it names a host and its
// port, if any, is one of 1 to 65535. libcurl would guess a scheme for "host/path" and send it,
// so every request URL (and every address stored for requests) is checked with this first.
std::string unusableUrlReason(const support::Result<Url>& url);

// The URL that the absolute path `path` (encoded, beginning with "/") names on the server of
// `base`: scheme, host and port from `base`; its user information, path, query and fragment
// dropped; dot segments removed. `query` is set when not empty.
Url resolvePath(const Url& base, std::string_view path, std::string_view query = {});

// Removes "." and ".." segments (RFC 3986 section 5.2.4); empty segments stay.
std::string removeDotSegments(std::string_view path);

// Form encoding of a query: keys in ascending byte order, each key's values in list order,
// pairs "key=value" joined by "&", both sides encoded by queryEscape. Empty for no entries.
using Query = std::map<std::string, std::vector<std::string>>;
std::string encodeQuery(const Query& query);

// Encodes a query component: ASCII letters, digits and "-_.~" stay, a space becomes "+",
// every other byte becomes "%XX" (upper-case hex).
std::string queryEscape(std::string_view s);

// Encodes one path segment: ASCII letters, digits and "-_.~$&+:=@" stay, every other byte
// (including "/", "%" and space) becomes "%XX" (upper-case hex). A segment of only "." or
// ".." has its dots escaped too, so that it is never read as a dot segment.
std::string pathSegmentEscape(std::string_view s);

// Decodes every valid "%XX" escape of a path; anything else is kept as it is.
std::string percentDecode(std::string_view s);

}  // namespace quorvane::net
