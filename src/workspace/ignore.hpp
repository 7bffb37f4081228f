#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::workspace {

// A glob made ready for matching; null for a malformed pattern, which matches nothing.
struct CompiledGlob;

// One ignore pattern: a glob with "/" as the only separator, and whether it was written with a
// trailing "/" (then it applies to directories only).
struct IgnorePattern {
  std::string pattern;
  bool dirOnly = false;
  // Compiled once when the pattern is added, not for every path tested.
  std::shared_ptr<const CompiledGlob> glob;
};

// The ordered ignore patterns of a workspace root. Every match means "ignored", so the order
// of the patterns never changes an answer.
class IgnoreMatcher {
 public:
  // Adds `p` as written in an ignore file: one trailing "/" makes it directory-only and is
  // removed, backslashes become "/". An empty remainder adds nothing.
  void addPattern(std::string_view p);

  // Whether the entry at the relative path `relPath` (a directory when `isDir`) is ignored.
  bool ShouldIgnore(std::string_view relPath, bool isDir) const;

  const std::vector<IgnorePattern>& patterns() const { return patterns_; }

 private:
  std::vector<IgnorePattern> patterns_;
};

// The built-in patterns alone: .git/, .quorvane/, .venv/, __pycache__/ and *.pyc.
IgnoreMatcher builtinIgnoreMatcher();

// Whether a walk with `matcher` would leave out the file at `relPath`: one of its directories
// or the file itself is ignored.
bool ignoredAtAnyDepth(const IgnoreMatcher& matcher, std::string_view relPath);

// The built-in patterns (.git/, .quorvane/, .venv/, __pycache__/, *.pyc) followed by the lines
// of the root's .quorvane/ignore.txt. Never fails: an unreadable file adds nothing, and a line
// longer than 65,535 bytes or a read error silently ends the reading.
IgnoreMatcher loadIgnoreMatcher(const std::string& root);

// Whether one stored pattern matches a relative path: a pattern without "/" is tried against
// the last element of the path first, then every pattern against the whole path. A malformed
// pattern matches nothing.
bool matchPattern(std::string_view pattern, std::string_view relPath);

}  // namespace quorvane::workspace
