#include "workspace/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "support/fs.hpp"
#include "support/text.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::workspace {

namespace {

using support::decodeUtf8;
using support::Utf8Char;

// A glob compiled into one token per pattern character ("**" collapses into one star).
struct Token {
  enum class Kind { Literal, Any, Star, Class } kind;
  std::string_view literal;  // the bytes of one character, for Literal
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive, for Class
};

// Compiles `pattern`; returns false for a malformed pattern.
bool compileGlob(std::string_view p, std::vector<Token>& out) {
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      if (out.empty() || out.back().kind != Token::Kind::Star) out.push_back({Token::Kind::Star});
      ++i;
    } else if (c == '?') {
      out.push_back({Token::Kind::Any});
      ++i;
    } else if (c == '[') {
      Token t{Token::Kind::Class};
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i >= p.size()) return false;  // no closing "]"
        if (p[i] == ']') {
          if (t.ranges.empty()) return false;  // empty class
          ++i;
          break;
        }
        if (p[i] == '-') return false;
        Utf8Char lo = decodeUtf8(p, i);
        if (!lo.valid) return false;
        i += lo.len;
        Utf8Char hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
          hi = decodeUtf8(p, i);
          if (!hi.valid) return false;
          i += hi.len;
        }
        t.ranges.emplace_back(lo.cp, hi.cp);
      }
      out.push_back(std::move(t));
    } else {
      Utf8Char ch = decodeUtf8(p, i);
      out.push_back({Token::Kind::Literal, p.substr(i, ch.len)});
      i += ch.len;
    }
  }
  return true;
}

// Whether the tokens match the whole of `text`. A set of live positions in the token list is
// carried along the text (an NFA run), so no input can make the match backtrack
// exponentially, and a star that may not cross "/" never hides a match through a class that may.
bool matchTokens(const std::vector<Token>& toks, std::string_view text) {
  const std::size_t n = toks.size();
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  auto closeOverStars = [&](std::vector<char>& set) {
    for (std::size_t k = 0; k < n; ++k) {
      if (set[k] && toks[k].kind == Token::Kind::Star) set[k + 1] = 1;
    }
  };
  cur[0] = 1;
  closeOverStars(cur);
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char ch = decodeUtf8(text, pos);
    std::string_view bytes = text.substr(pos, ch.len);
    pos += ch.len;
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!cur[k]) continue;
      const Token& t = toks[k];
      switch (t.kind) {
        case Token::Kind::Star:
          if (ch.cp != '/') next[k] = any = 1;
          break;
        case Token::Kind::Any:
          if (ch.cp != '/') next[k + 1] = any = 1;
          break;
        case Token::Kind::Literal:
          if (t.literal == bytes) next[k + 1] = any = 1;
          break;
        case Token::Kind::Class: {
          bool in = std::any_of(t.ranges.begin(), t.ranges.end(), [&](const auto& r) {
            return r.first <= ch.cp && ch.cp <= r.second;
          });
          if (in != t.negated) next[k + 1] = any = 1;
          break;
        }
      }
    }
    if (!any) return false;
    closeOverStars(next);
    cur.swap(next);
  }
  return cur[n] != 0;
}

std::string slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The most a line may hold, line feed included.
constexpr std::size_t kMaxLine = 65536;

void addLine(IgnoreMatcher& m, std::string_view raw) {
  std::string line = support::trimSpace(raw);
  if (line.empty() || line.front() == '#') return;
  m.addPattern(line);
}

// The compiled form of a glob; it owns the pattern text its tokens point into.
std::shared_ptr<const CompiledGlob> compile(std::string pattern);
bool matchCompiled(const CompiledGlob& glob, std::string_view rel);

}  // namespace

void IgnoreMatcher::addPattern(std::string_view p) {
  bool dirOnly = false;
  if (!p.empty() && p.back() == '/') {
    dirOnly = true;
    p.remove_suffix(1);
  }
  if (p.empty()) return;
  std::string pattern = slashed(p);
  auto glob = compile(pattern);
  patterns_.push_back(IgnorePattern{std::move(pattern), dirOnly, std::move(glob)});
}

bool IgnoreMatcher::ShouldIgnore(std::string_view relPath, bool isDir) const {
  std::string rel = slashed(relPath);
  for (const auto& p : patterns_) {
    if (p.dirOnly && !isDir) continue;
    if (p.glob && matchCompiled(*p.glob, rel)) return true;
  }
  return false;
}

bool matchPattern(std::string_view pattern, std::string_view relPath) {
  auto glob = compile(slashed(pattern));
  return glob && matchCompiled(*glob, slashed(relPath));
}

IgnoreMatcher builtinIgnoreMatcher() {
  IgnoreMatcher m;
  for (const char* p : {".git/", ".quorvane/", ".venv/", "__pycache__/", "*.pyc"}) {
    m.addPattern(p);
  }
  return m;
}

bool ignoredAtAnyDepth(const IgnoreMatcher& matcher, std::string_view relPath) {
  for (auto slash = relPath.find('/'); slash != std::string_view::npos;
       slash = relPath.find('/', slash + 1)) {
    if (matcher.ShouldIgnore(relPath.substr(0, slash), true)) return true;
  }
  return matcher.ShouldIgnore(relPath, false);
}

IgnoreMatcher loadIgnoreMatcher(const std::string& root) {
  IgnoreMatcher m = builtinIgnoreMatcher();
  // Without blocking, and only a regular file: a fifo here would otherwise hang the command.
  auto file = support::openRegularFile(ignoreFilePath(root));
  if (!file) return m;
  const int fd = file->get();
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxLine);
  std::size_t start = 0, end = 0;
  for (;;) {
    std::string_view held(buf.get() + start, end - start);
    if (auto nl = held.find('\n'); nl != std::string_view::npos) {
      addLine(m, held.substr(0, nl));
      start += nl + 1;
      continue;
    }
    if (held.size() == kMaxLine) break;  // a line too long: the rest is not read
    std::memmove(buf.get(), buf.get() + start, held.size());
    start = 0;
    end = held.size();
    ssize_t n = ::read(fd, buf.get() + end, kMaxLine - end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      if (end > 0) addLine(m, std::string_view(buf.get(), end));
      break;
    }
    end += static_cast<std::size_t>(n);
  }
  return m;
}

struct CompiledGlob {
  std::string pattern;
  bool hasSlash = false;
  std::vector<Token> tokens;
};

namespace {

std::shared_ptr<const CompiledGlob> compile(std::string pattern) {
  auto glob = std::make_shared<CompiledGlob>();
  glob->pattern = std::move(pattern);
  glob->hasSlash = glob->pattern.find('/') != std::string::npos;
  if (!compileGlob(glob->pattern, glob->tokens)) return nullptr;
  return glob;
}

// A pattern without "/" is tried against the last element of the path first; every pattern
// is then tried against the whole path.
bool matchCompiled(const CompiledGlob& glob, std::string_view rel) {
  if (!glob.hasSlash) {
    auto slash = rel.rfind('/');
    if (matchTokens(glob.tokens, slash == std::string_view::npos ? rel : rel.substr(slash + 1))) {
      return true;
    }
  }
  return matchTokens(glob.tokens, rel);
}

}  // namespace

}  // namespace quorvane::workspace
