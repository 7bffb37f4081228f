#include "sync/package_lists.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "support/fs.hpp"
#include "support/json_writer.hpp"
#include "support/text.hpp"
#include "sync/layout.hpp"

namespace quorvane::sync {

using support::FileKind;
using support::JsonValue;
using support::Result;
using support::WalkAction;
using support::WalkEntry;

namespace {

constexpr std::string_view kListKey = "pythonPackageFiles";

std::string modelName(const std::string& rel) {
  std::string base = support::baseName(rel);
  return base.substr(0, base.size() - 5);  // drop ".pr.m" / ".ps.m"
}

// The text the model file `rel` gets with its list brought up to date, or nothing when it
// stays as it is. `read`, when given, gets the version of the file the text was made from.
Result<std::optional<std::string>> plannedModelText(const std::string& root, const std::string& rel,
                                                    const std::string& pkgRel,
                                                    support::FileVersion* read = nullptr) {
  const std::string modelPath = support::joinPath(root, rel);
  TRY_ASSIGN(auto content, support::readRegularFile(modelPath, read));
  if (support::trimSpace(content).empty()) return std::nullopt;
  auto parsed = support::parseJson(content);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  // Integer literals keep their exact value (a seed, an ID): a double would round those
  // beyond 2^53.
  JsonValue doc = parsed->toAny(JsonValue::Integers::Keep);

  const std::string pkgRoot = support::joinPath(root, pkgRel);
  TRY_ASSIGN(auto kind, support::statKind(pkgRoot, support::FollowLinks::Yes));
  if (kind != FileKind::Directory) return std::nullopt;

  TRY_ASSIGN(auto files, collectPythonPackageFiles(pkgRoot));
  if (stringSliceEqual(files, normalizePythonPackageFiles(doc.find(kListKey)))) {
    return std::nullopt;
  }

  JsonValue list = JsonValue::null();
  if (!files.empty()) {
    list = JsonValue::makeArray();
    for (auto& f : files) list.array.push_back(JsonValue::makeString(std::move(f)));
  }
  doc.set(std::string(kListKey), std::move(list));
  TRY_ASSIGN(auto text, support::writeJson(doc, support::JsonStyle::Compact));
  return std::optional<std::string>(std::move(text));
}

// The package folder of the model file `rel` (a path isModelFile accepts), by its category.
std::string packageDirOf(const std::string& rel) {
  for (const auto& category : kCategories) {
    if (!category.modelSuffix.empty() && rel.starts_with(category.localDir) &&
        rel.size() > category.localDir.size() && rel[category.localDir.size()] == '/') {
      return "pycodes/" + std::string(category.packagePrefix) + modelName(rel);
    }
  }
  return "pycodes/" + modelName(rel);
}

// Rewrites the model only while it is still the file that was read: a save the user makes
// meanwhile is never replaced, and the rewrite then fails.
Result<void> syncModel(const std::string& root, const std::string& rel, const std::string& pkgRel) {
  support::FileVersion read;
  TRY_ASSIGN(auto text, plannedModelText(root, rel, pkgRel, &read));
  if (!text) return {};
  TRY_ASSIGN(auto file,
             support::AtomicFile::create(support::joinPath(root, rel), support::kPublicFileMode));
  TRY(file.write(*text));
  return file.commit(&read);
}

// Visits every model file below `root` that the ignore rules keep, in walk order. Model files
// live only below "pipelines/" and "procs/", so only those two directories are walked: the rest
// of a large workspace is the snapshot's to read.
Result<void> forEachModelFile(const std::string& root, const workspace::IgnoreMatcher& matcher,
                              const std::function<Result<void>(const std::string& rel)>& visit) {
  for (const std::string top : {"pipelines", "procs"}) {
    const std::string topPath = support::joinPath(root, top);
    // A top directory that cannot be looked at is left to the snapshot, which reports it.
    auto kind = support::statKind(topPath, support::FollowLinks::No);
    if (!kind || *kind != FileKind::Directory || matcher.ShouldIgnore(top, true)) continue;
    std::string rel;
    auto walked = support::walkTree(topPath, [&](const WalkEntry& e) -> Result<WalkAction> {
      rel = top + "/" + e.relPath;
      if (e.kind == FileKind::Directory) {
        return matcher.ShouldIgnore(rel, true) ? WalkAction::SkipDir : WalkAction::Continue;
      }
      if (e.kind != FileKind::Regular || !isModelFile(rel) || matcher.ShouldIgnore(rel, false)) {
        return WalkAction::Continue;
      }
      TRY(visit(rel));
      return WalkAction::Continue;
    });
    if (!walked) return walked;
  }
  return {};
}

}  // namespace

Result<void> updateModelPythonFileLists(const std::string& root,
                                        const workspace::IgnoreMatcher& matcher) {
  return forEachModelFile(root, matcher, [&](const std::string& rel) {
    return syncModel(root, rel, packageDirOf(rel));
  });
}

Result<std::vector<ModelRewrite>> planModelPythonFileLists(
    const std::string& root, const workspace::IgnoreMatcher& matcher) {
  std::vector<ModelRewrite> out;
  TRY(forEachModelFile(root, matcher, [&](const std::string& rel) -> Result<void> {
    TRY_ASSIGN(auto text, plannedModelText(root, rel, packageDirOf(rel)));
    if (text) out.push_back({rel, std::move(*text)});
    return {};
  }));
  return out;
}

Result<std::vector<std::string>> collectPythonPackageFiles(const std::string& pkgRoot) {
  std::vector<std::string> files;
  TRY(support::walkTree(pkgRoot, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.kind == FileKind::Directory) {
      bool skip =
          e.name == ".git" || e.name == ".venv" || e.name == ".quorvane" || e.name == "__pycache__";
      return skip ? WalkAction::SkipDir : WalkAction::Continue;
    }
    if (e.kind != FileKind::Regular) return WalkAction::Continue;
    if (!support::endsWithAsciiFold(e.name, ".pyc")) files.push_back(e.relPath);
    return WalkAction::Continue;
  }));
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> normalizePythonPackageFiles(const JsonValue* raw) {
  std::vector<std::string> out;
  if (raw == nullptr || !raw->isArray()) return out;
  for (const auto& item : raw->array) {
    if (!item.isString()) continue;
    std::string s = support::trimSpace(item.str);
    if (s.empty()) continue;
    std::replace(s.begin(), s.end(), '\\', '/');
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool stringSliceEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

}  // namespace quorvane::sync
