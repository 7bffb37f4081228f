/*
 * Takes apart an upload form that is already whole in memory. formBoundary gets the boundary out
 * of the content type, and parseForm uses it to walk the body part by part; both read header
 * parameters through headerParams. Nothing is kept between calls. Part contents are views, so the
 * body must outlive the returned map.
 */
#include "multipart.hpp"

#include <utility>

#include "support/text.hpp"

namespace quorvane::devserver {

namespace {

constexpr std::size_t kMaxBoundary = 70;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The parameters after the first ';' of a header value, names in lower case, quoted values
// unquoted (a backslash keeps the character after it).
std::map<std::string, std::string, std::less<>> headerParams(std::string_view value) {
  std::map<std::string, std::string, std::less<>> params;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    std::size_t eq = value.find_first_of("=;", i);
    // A piece without '=' is skipped: in "a; b; c=d" the search from b stops at the next ';' and
    // the loop resumes there. With neither character left, i becomes npos and the loop ends.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = support::asciiLower(trim(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && isSpace(value[i])) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      // Reads to the closing quote, so a ';' inside quotes belongs to the value: name="a;b" gives
      // a;b. The find below then drops whatever stands between that quote and the next ';'.
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
      i = value.find(';', i);
    } else {
      std::size_t end = value.find(';', i);
      v = std::string(trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end;
    }
    // emplace keeps the first value of a repeated parameter.
    params.emplace(std::move(name), std::move(v));
  }
  return params;
}

}  // namespace

std::optional<std::string> formBoundary(std::string_view contentType) {
  const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  if (support::asciiLower(type) != "multipart/form-data") return std::nullopt;
  auto params = headerParams(contentType);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > kMaxBoundary) {
    return std::nullopt;
  }
  return it->second;
}

support::Result<std::map<std::string, FormField, std::less<>>> parseForm(
    std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  // The line break before a delimiter belongs to the delimiter, so content ends ahead of it.
  const std::string inner = "\r\n" + delimiter;
  std::size_t pos = 0;
  if (!body.starts_with(delimiter)) {
    // A preamble before the first delimiter is allowed and ignored.
    pos = body.find(inner);
    if (pos == std::string_view::npos) return support::fail("no opening boundary");
    pos += 2;
  }
  std::map<std::string, FormField, std::less<>> fields;
  for (;;) {
    // Here pos is at the first dash of a delimiter. With boundary X and content "hi" at 40, inner
    // is found at 42, and end + 2 puts pos at 44 for the next round.
    pos += delimiter.size();
    // This is the closing delimiter; whatever follows it is ignored.
    if (body.substr(pos, 2) == "--") return fields;
    while (pos < body.size() && isSpace(body[pos])) ++pos;
    if (body.substr(pos, 2) != "\r\n") return support::fail("malformed boundary line");
    pos += 2;

    std::string_view headers;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else {
      std::size_t end = body.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) return support::fail("unterminated part header");
      headers = body.substr(pos, end - pos);
      pos = end + 4;
    }
    std::size_t end = body.find(inner, pos);
    if (end == std::string_view::npos) return support::fail("part without a closing boundary");
    const std::string_view content = body.substr(pos, end - pos);
    pos = end + 2;

    std::optional<std::string> name;
    std::string fileName;
    while (!headers.empty()) {
      std::size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      // The last line has no line break after it, since headers stops before the blank line.
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return support::fail("malformed part header");
      if (support::asciiLower(trim(line.substr(0, colon))) != "content-disposition") continue;
      auto params = headerParams(line.substr(colon + 1));
      if (auto it = params.find("name"); it != params.end()) name = it->second;
      if (auto it = params.find("filename"); it != params.end()) fileName = it->second;
    }
    // Only a missing name is refused; name="" sets an empty one and passes.
    if (!name) return support::fail("form part without a name");
    fields.emplace(std::move(*name), FormField{std::move(fileName), content});
  }
}

}  // namespace quorvane::devserver
