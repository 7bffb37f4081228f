#include "workspace/ignore.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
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
  // Two sets of n + 1 flags; on the stack for the short patterns that ignore files hold.
  constexpr std::size_t kInline = 64;
  std::array<char, 2 * kInline> inlineFlags{};
  std::vector<char> heapFlags;
  char* flags = inlineFlags.data();
  if (n + 1 > kInline) {
    heapFlags.assign(2 * (n + 1), 0);
    flags = heapFlags.data();
  }
  std::span<char> cur(flags, n + 1), next(flags + n + 1, n + 1);
  auto closeOverStars = [&](std::span<char> set) {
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
          if (ch.cp != '/') next[k] = any = true;
          break;
        case Token::Kind::Any:
          if (ch.cp != '/') next[k + 1] = any = true;
          break;
        case Token::Kind::Literal:
          if (t.literal == bytes) next[k + 1] = any = true;
          break;
        case Token::Kind::Class: {
          bool in = std::any_of(t.ranges.begin(), t.ranges.end(), [&](const auto& r) {
            return r.first <= ch.cp && ch.cp <= r.second;
          });
          if (in != t.negated) next[k + 1] = any = true;
          break;
        }
      }
    }
    if (!any) return false;
    closeOverStars(next);
    std::swap(cur, next);
  }
  return cur[n] != 0;
}

std::string slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The most a line may hold, line feed included. Every copy of the tool must stop reading at the
// same place, or they would disagree on what push deletes (docs/compatibility.md).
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
  std::string converted;
  std::string_view rel = relPath;
  if (rel.find('\\') != std::string_view::npos) rel = converted = slashed(relPath);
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
    auto n = support::readSome(file->get(), ignoreFilePath(root),
                               std::span<char>(buf.get() + end, kMaxLine - end));
    if (!n) break;
    if (*n == 0) {
      if (end > 0) addLine(m, std::string_view(buf.get(), end));
      break;
    }
    end += *n;
  }
  return m;
}

struct CompiledGlob {
  // Most patterns are a plain name ("build") or a star and an ASCII ending ("*.pyc"); those
  // are matched by comparing bytes, which gives the token run's answer without running it.
  enum class Shape { Plain, StarThenAscii, General };
  std::string pattern;
  bool hasSlash = false;
  Shape shape = Shape::General;
  std::string_view ending;  // after the star, for StarThenAscii (points into `pattern`)
  std::vector<Token> tokens;
};

namespace {

CompiledGlob::Shape shapeOf(const std::vector<Token>& toks) {
  auto literal = [](const Token& t) { return t.kind == Token::Kind::Literal; };
  if (std::all_of(toks.begin(), toks.end(), literal)) return CompiledGlob::Shape::Plain;
  // A star can never end a match in the middle of a character when what follows it is ASCII.
  if (toks.front().kind == Token::Kind::Star &&
      std::all_of(toks.begin() + 1, toks.end(), [&](const Token& t) {
        return literal(t) && static_cast<unsigned char>(t.literal.front()) < 0x80;
      })) {
    return CompiledGlob::Shape::StarThenAscii;
  }
  return CompiledGlob::Shape::General;
}

std::shared_ptr<const CompiledGlob> compile(std::string pattern) {
  auto glob = std::make_shared<CompiledGlob>();
  glob->pattern = std::move(pattern);
  glob->hasSlash = glob->pattern.find('/') != std::string::npos;
  if (!compileGlob(glob->pattern, glob->tokens)) return nullptr;
  glob->shape = shapeOf(glob->tokens);
  if (glob->shape == CompiledGlob::Shape::StarThenAscii) {
    // Leading stars collapse into one token; the ending is what follows them.
    const std::size_t at = glob->pattern.find_first_not_of('*');
    if (at != std::string::npos) glob->ending = std::string_view(glob->pattern).substr(at);
  }
  return glob;
}

// Whether the glob matches the whole of `text`.
bool matchWhole(const CompiledGlob& glob, std::string_view text) {
  switch (glob.shape) {
    case CompiledGlob::Shape::Plain:
      return text == glob.pattern;
    case CompiledGlob::Shape::StarThenAscii:
      // The star takes every character before the ending, and no star crosses "/".
      return text.ends_with(glob.ending) &&
             text.substr(0, text.size() - glob.ending.size()).find('/') == std::string_view::npos;
    case CompiledGlob::Shape::General:
      break;
  }
  return matchTokens(glob.tokens, text);
}

// A pattern without "/" is tried against the last element of the path first; every pattern
// is then tried against the whole path.
bool matchCompiled(const CompiledGlob& glob, std::string_view rel) {
  if (!glob.hasSlash) {
    auto slash = rel.rfind('/');
    if (matchWhole(glob, slash == std::string_view::npos ? rel : rel.substr(slash + 1))) {
      return true;
    }
  }
  return matchWhole(glob, rel);
}

}  // namespace

}  // namespace quorvane::workspace
