/*
 * Splits URL references into components, checks them, joins them again and does the escaping that
 * goes with them. parseUrl() runs a one-shot Parser that cuts the scheme off the front, then the
 * fragment, the query and the authority, and leaves the rest as the path; the first bad character
 * or escape ends it with an error whose quoted reference went through redactUrl(). Components stay
 * encoded, so toString() only has to join them. unusableUrlReason() takes the parse result and
 * adds what sending a request demands, while resolvePath() builds a new Url by way of
 * removeDotSegments() without parsing.
 */
#include "net/url.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace quorvane::net {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
// '%' is not among these: the callers check an escape and step over it before they test a
// character here.
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

void appendEscape(std::string& out, unsigned char b) {
  out += '%';
  support::appendHex(out, b, support::HexCase::Upper);
}

// A byte as shown in a message: printable ASCII as itself, anything else as \xNN.
std::string showByte(char c) {
  auto b = static_cast<unsigned char>(c);
  // Not `return {1, c}`: that would be the two characters "\x01" and c.
  if (b >= 0x20 && b < 0x7F) return std::string(1, c);  // NOLINT(modernize-return-braced-init-list)
  std::string s = "\\x";
  support::appendHex(s, b, support::HexCase::Upper);
  return s;
}

}  // namespace

std::string redactUrl(std::string_view ref) {
  std::size_t start = std::string_view::npos;
  auto colon = ref.find(':');
  if (ref.starts_with("//")) {
    start = 2;
  } else if (colon != std::string_view::npos && ref.substr(colon + 1).starts_with("//") &&
             ref.find_first_of("/?#") > colon) {
    start = colon + 3;
  }
  if (start == std::string_view::npos) return std::string(ref);
  std::size_t end = ref.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = ref.size();
  // The last '@' of the authority counts, as in parseAuthority(), so a password that holds an '@'
  // itself is covered whole.
  auto at = ref.rfind('@', end - 1);
  if (at == std::string_view::npos || at < start) return std::string(ref);
  // A first colon past the '@' belongs to the host or port; the user name then has no password and
  // is shown.
  auto pw = ref.find(':', start);
  if (pw == std::string_view::npos || pw > at) return std::string(ref);
  return std::string(ref.substr(0, pw + 1)) + "xxxxx" + std::string(ref.substr(at));
}

namespace {

// Holds a view, not a copy, so the text must outlive run(). `ref_` stays whole for the error
// messages while run() shortens its own view.
class Parser {
 public:
  explicit Parser(std::string_view ref) : ref_(ref) {}

  support::Result<Url> run() {
    Url u;
    std::string_view rest = ref_;
    if (rest.starts_with(':')) return error("missing protocol scheme");

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), ended by ":"
    if (!rest.empty() && isAlpha(rest[0])) {
      std::size_t i = 1;
      while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                                 rest[i] == '-' || rest[i] == '.')) {
        ++i;
      }
      // Without a ':' right after it the run is no scheme: for "docs/a" nothing is consumed and
      // the text goes on to the path.
      if (i < rest.size() && rest[i] == ':') {
        u.scheme = std::string(rest.substr(0, i));
        rest.remove_prefix(i + 1);
      }
    }

    // The fragment is cut before the query because a '?' after '#' belongs to the fragment:
    // "a?b#c?d" has the query "b" and the fragment "c?d".
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
      u.hasFragment = true;
      u.fragment = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
      TRY(checkChars(u.fragment, "fragment", true));
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      // Tells "a?" from "a": the query is empty in both, and toString() needs the flag to give the
      // '?' back.
      u.hasQuery = true;
      u.query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
      TRY(checkChars(u.query, "query", true));
    }

    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      // With '?' and '#' already cut off, only '/' can end the authority. When there is none,
      // substr() takes npos as "up to the end" and the path is empty.
      std::size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
      u.hasAuthority = true;
      TRY(parseAuthority(authority, u));
    }

    u.path = std::string(rest);
    TRY(checkChars(u.path, "path", false));
    // path-noscheme: in a relative reference the first segment cannot hold a colon, or it
    // would read as a scheme.
    if (u.scheme.empty() && !u.hasAuthority) {
      std::string_view first = std::string_view(u.path).substr(0, u.path.find('/'));
      if (first.find(':') != std::string_view::npos) {
        return error("first path segment in URL cannot contain colon");
      }
    }
    return u;
  }

 private:
  std::unexpected<support::Error> error(const std::string& reason) const {
    return support::fail("parse \"" + redactUrl(ref_) + "\": " + reason);
  }

  // Checks percent escapes and the allowed characters of a path (pchar and "/") or of a query
  // or fragment (pchar, "/" and "?").
  support::Result<void> checkChars(std::string_view s, const char* what, bool allowQuestion) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '%') {
        TRY(checkEscape(s, i));
        // Skips the two hex digits; the loop's own step passes the '%'.
        i += 2;
        continue;
      }
      if (isPchar(c) || c == '/' || (allowQuestion && c == '?')) continue;
      return error(std::string("invalid character \"") + showByte(c) + "\" in " + what);
    }
    return {};
  }

  support::Result<void> checkEscape(std::string_view s, std::size_t i) {
    // The second digit must still lie inside this component, so "%4" at its end fails even when
    // more text follows in the whole reference.
    if (i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) return {};
    return error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
  }

  support::Result<void> parseAuthority(std::string_view a, Url& u) {
    // Splits at the last '@', but a raw '@' is not allowed in the user information, so "a@b@c"
    // fails in the loop below instead of naming the host "c".
    if (auto at = a.rfind('@'); at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(a.substr(0, at));
      a.remove_prefix(at + 1);
      for (std::size_t i = 0; i < u.userinfo.size(); ++i) {
        char c = u.userinfo[i];
        if (c == '%') {
          TRY(checkEscape(u.userinfo, i));
          i += 2;
          continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':') {
          return error("invalid userinfo");
        }
      }
    }
    std::string_view portPart;
    // Brackets come first because an IPv6 address is full of colons, and the other branch takes
    // the first colon as the start of the port.
    if (a.starts_with('[')) {
      auto close = a.find(']');
      if (close == std::string_view::npos) return error("missing ']' in host");
      std::string_view literal = a.substr(1, close - 1);
      if (!validIpLiteral(literal)) {
        return error("invalid IP literal \"" + std::string(a.substr(0, close + 1)) + "\"");
      }
      u.host = std::string(a.substr(0, close + 1));
      // Whatever follows the ']' has to be a port, so "[::1]x" fails the test for ':' below.
      portPart = a.substr(close + 1);
    } else {
      auto colon = a.find(':');
      u.host = std::string(a.substr(0, colon));
      if (colon != std::string_view::npos) portPart = a.substr(colon);
      for (std::size_t i = 0; i < u.host.size(); ++i) {
        char c = u.host[i];
        if (c == '%') {
          TRY(checkEscape(u.host, i));
          i += 2;
          continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c)) {
          return error(std::string("invalid character \"") + showByte(c) + "\" in host name");
        }
      }
    }
    // The part still begins with its ':'. A lone ':' passes and leaves the port empty. Only digits
    // are checked here; the range is left to unusableUrlReason().
    if (!portPart.empty()) {
      bool ok = portPart[0] == ':';
      for (std::size_t i = 1; ok && i < portPart.size(); ++i) ok = isDigit(portPart[i]);
      if (!ok) return error("invalid port \"" + std::string(portPart) + "\" after host");
      u.port = std::string(portPart.substr(1));
    }
    return {};
  }

  // IPv6address or IPvFuture inside the brackets of an IP literal.
  static bool validIpLiteral(std::string_view s) {
    if (s.empty()) return false;
    if (s[0] == 'v' || s[0] == 'V') {
      std::size_t i = 1;
      while (i < s.size() && isHex(s[i])) ++i;
      // One hex digit at least, then a '.', then one character at least: "v1.x" passes, "v1." and
      // "v.x" do not.
      if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
      for (++i; i < s.size(); ++i) {
        if (!isUnreserved(s[i]) && !isSubDelim(s[i]) && s[i] != ':') return false;
      }
      return true;
    }
    return validIpv6(s);
  }

  static bool validIpv4(std::string_view s) {
    int parts = 0;
    while (true) {
      std::size_t n = 0;
      int v = 0;
      while (n < s.size() && isDigit(s[n])) v = v * 10 + (s[n++] - '0');
      if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
      ++parts;
      s.remove_prefix(n);
      if (s.empty()) return parts == 4;
      if (s[0] != '.' || parts == 4) return false;
      s.remove_prefix(1);
    }
  }

  static bool validIpv6(std::string_view s) {
    // The second search starts one character after the first hit, so overlapping pairs count too
    // and ":::" is refused.
    auto dbl = s.find("::");
    if (dbl != std::string_view::npos && s.find("::", dbl + 1) != std::string_view::npos) {
      return false;
    }
    // Counts the 16-bit groups of one side of "::"; an IPv4 tail counts as two.
    auto groups = [](std::string_view side, bool last, int& count) {
      // A side of "::" may be empty, as both are in "::" alone. An empty literal does not get
      // here; validIpLiteral() has refused it.
      if (side.empty()) return true;
      while (true) {
        auto colon = side.find(':');
        std::string_view g = side.substr(0, colon);
        if (colon == std::string_view::npos && last && g.find('.') != std::string_view::npos) {
          if (!validIpv4(g)) return false;
          count += 2;
          return true;
        }
        if (g.empty() || g.size() > 4) return false;
        for (char c : g) {
          if (!isHex(c)) return false;
        }
        ++count;
        if (colon == std::string_view::npos) return true;
        side.remove_prefix(colon + 1);
      }
    };
    int count = 0;
    // Without "::" all eight groups must be written out. With it seven at most, so that it stands
    // for one group or more.
    if (dbl == std::string_view::npos) return groups(s, true, count) && count == 8;
    return groups(s.substr(0, dbl), false, count) && groups(s.substr(dbl + 2), true, count) &&
           count <= 7;
  }

  std::string_view ref_;
};

}  // namespace

std::string Url::toString() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) {
    s += "//";
    if (hasUserinfo) s += userinfo + "@";
    s += host;
    if (!port.empty()) s += ":" + port;
  }
  s += path;
  if (hasQuery) s += "?" + query;
  if (hasFragment) s += "#" + fragment;
  return s;
}

support::Result<Url> parseUrl(std::string_view ref) { return Parser(ref).run(); }

std::string unusableUrlReason(const support::Result<Url>& url) {
  if (!url) return url.error().message();
  const std::string scheme = support::asciiLower(url->scheme);
  if (scheme != "http" && scheme != "https") {
    return "unsupported protocol scheme \"" + url->scheme + "\"";
  }
  if (!url->hasAuthority || url->host.empty()) return "no Host in request URL";
  if (!url->port.empty()) {
    // Digits only (the parser saw to that); the value stops growing once out of range.
    constexpr unsigned kMaxPort = 65535;
    unsigned value = 0;
    for (const char c : url->port) {
      // Without the cap, a 32-bit value would wrap round: "4294967297" would come out as port 1.
      value = std::min(value * 10 + static_cast<unsigned>(c - '0'), kMaxPort + 1);
    }
    if (value == 0 || value > kMaxPort) return "invalid port \"" + url->port + "\"";
  }
  return "";
}

Url resolvePath(const Url& base, std::string_view path, std::string_view query) {
  Url u;
  u.scheme = base.scheme;
  u.hasAuthority = base.hasAuthority;
  u.host = base.host;
  u.port = base.port;
  // Nothing is parsed or checked here: a raw '?' or '#' in `path` would be read as a delimiter
  // once toString() has joined the parts.
  u.path = removeDotSegments(path);
  if (!query.empty()) {
    u.hasQuery = true;
    u.query = std::string(query);
  }
  return u;
}

// Moves one segment at a time, with its leading '/', from `in` to `out`. For "/a/b/../c", `out`
// grows to "/a/b", "/../" takes "/b" off again, and "/c" makes it "/a/c".
std::string removeDotSegments(std::string_view in) {
  std::string out;
  auto dropLastSegment = [&out] {
    auto slash = out.rfind('/');
    // With no slash left in `out` all of it goes, so a ".." too many stops at the root.
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // In "/./x" the second slash stays, to begin the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts past a leading '/', which belongs to the segment. From 0 it would find
      // that same slash, move nothing and never end.
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      // A '+' in the input becomes "%2B" below, so it cannot be mistaken for a space.
      out += '+';
    } else {
      appendEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    // A key with an empty list adds nothing, while a key with one empty value gives "key=".
    for (const auto& value : values) {
      // Each pair leaves at least its "=" in `out`, so the separator is right even after an empty
      // key and value.
      if (!out.empty()) out += '&';
      out += queryEscape(key);
      out += '=';
      out += queryEscape(value);
    }
  }
  return out;
}

std::string pathSegmentEscape(std::string_view s) {
  // "." and ".." would be removed as dot segments and take the request to another path.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += c;
    } else {
      appendEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// One pass, so decoded bytes are not read again: "%2541" gives "%41". A '+' stays a '+', unlike in
// the form encoding of queryEscape().
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(support::hexDigitValue(s[i + 1]) * 16 +
                               support::hexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace quorvane::net
