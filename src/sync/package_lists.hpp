#pragma once

#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"
#include "workspace/ignore.hpp"

namespace quorvane::sync {

// Brings the "pythonPackageFiles" list of every process and pipeline model file below `root`
// in line with the files of its package directory, rewriting a model file only when its list
// differs. Unusable model files (empty, not a JSON object) and models without a package
// directory are left alone. Walk, read, collection and write failures are returned.
support::Result<void> updateModelPythonFileLists(const std::string& root,
                                                 const workspace::IgnoreMatcher& matcher);

// A model file whose list updateModelPythonFileLists would rewrite: its "/"-separated path
// below the root and the whole text it would get.
struct ModelRewrite {
  std::string rel;
  std::string text;
};

// The rewrites updateModelPythonFileLists would make now, in walk order, without writing
// anything. Fails as updateModelPythonFileLists does.
support::Result<std::vector<ModelRewrite>> planModelPythonFileLists(
    const std::string& root, const workspace::IgnoreMatcher& matcher);

// The files below a package directory, "/"-separated relative paths in byte order, passing
// over .git, .venv, .quorvane and __pycache__ directories, links and ".pyc" files.
support::Result<std::vector<std::string>> collectPythonPackageFiles(const std::string& pkgRoot);

// The stored list as strings: non-strings and blank entries dropped, entries trimmed,
// backslashes turned into "/", sorted. `raw` is null when the key is absent.
std::vector<std::string> normalizePythonPackageFiles(const support::JsonValue* raw);

bool stringSliceEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace quorvane::sync
