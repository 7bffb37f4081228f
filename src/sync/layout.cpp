#include "sync/layout.hpp"

#include <algorithm>
#include <set>

#include "support/fs.hpp"
#include "support/text.hpp"

namespace quorvane::sync {

namespace {

std::string_view lastElement(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The category whose model file `rel` is, or nullptr. Only ASCII letters can lower-case into
// the ASCII suffixes, so an ASCII comparison of the tail is the same test as comparing the full
// lower-case form.
const Category* modelCategory(std::string_view rel) {
  for (const auto& c : kCategories) {
    if (c.modelSuffix.empty()) continue;
    if (rel.size() > c.localDir.size() && rel.starts_with(c.localDir) &&
        rel[c.localDir.size()] == '/' && support::endsWithAsciiFold(rel, c.modelSuffix)) {
      return &c;
    }
  }
  return nullptr;
}

}  // namespace

bool isModelFile(std::string_view rel) { return modelCategory(rel) != nullptr; }

std::string remotePath(std::string_view rel) {
  std::string p(rel);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v(p);
  while (v.starts_with('/')) v.remove_prefix(1);
  if (const Category* c = modelCategory(v)) {
    return std::string(c->remotePrefix) + std::string(lastElement(v));
  }
  std::string_view pycodes = kCategories[0].remotePrefix;
  if (v.starts_with("pycodes/")) {
    v.remove_prefix(8);
    while (v.starts_with('/')) v.remove_prefix(1);
  }
  return std::string(pycodes) + std::string(v);
}

LocalPlacement localPlacement(const Category& category, std::string_view fileName) {
  LocalPlacement out;
  if (!fileName.starts_with(category.remotePrefix)) return out;
  out.rel = std::string(fileName.substr(category.remotePrefix.size()));
  if (out.rel.empty()) return out;
  // A NUL would cut the name short at the system call, so the file would land elsewhere.
  if (out.rel.find('\0') != std::string::npos) return out;
  if (out.rel.find('\\') != std::string::npos) {
    out.localRel = std::string(category.localDir) + "/" + out.rel;
    out.refusal = "名称 \"" + support::shownName(out.rel) + "\" 含有反斜杠 \"\\\", " +
                  "Windows 和 push 都把它当作路径分隔符";
    return out;
  }
  std::string joined = std::string(category.localDir) + "/" + out.rel;
  std::string cleaned = support::cleanPath(joined);
  std::string dirPrefix = std::string(category.localDir) + "/";
  if (support::isAbsPath(cleaned) || !cleaned.starts_with(dirPrefix) ||
      cleaned.size() == dirPrefix.size()) {
    return out;
  }
  out.localRel = std::move(cleaned);
  out.accepted = true;
  return out;
}

Deletions splitDeletions(const std::vector<std::string>& deleted, const workspace::Snapshot& curr) {
  Deletions out;
  if (deleted.empty()) return out;
  std::set<std::string, std::less<>> currentNames;
  for (const auto& [path, hash] : curr) currentNames.insert(remotePath(path));
  for (const auto& rel : deleted) {
    (currentNames.contains(remotePath(rel)) ? out.dropped : out.remote).push_back(rel);
  }
  return out;
}

}  // namespace quorvane::sync
