#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/snapshot_map.hpp"

namespace quorvane::sync {

// One kind of synchronised content.
struct Category {
  std::string_view localDir;      // directory directly inside the workspace root
  std::string_view remotePrefix;  // remote names of the category start with this
  std::string_view modelSuffix;   // lower-case suffix of its model files; empty for none
  // A model's Python package is the folder "pycodes/" + this + the model's name. A pipeline's
  // carries "qvps_" so that it never shares a folder with a process model of the same name
  // (docs/compatibility.md).
  std::string_view packagePrefix;
  std::string_view initLine;  // printed by init before it fetches the category
  std::string_view pullLine;  // printed by pull before it lists the category
};

// The categories in the order init and pull process them: Python code, process models,
// pipeline models.
inline constexpr std::array<Category, 3> kCategories{{
    {"pycodes", "/models/pycodes/", "", "", "拉取远端 /models/pycodes 下的所有文件...\n",
     "从远端获取 /models/pycodes 前缀下的文件列表...\n"},
    {"procs", "/models/procs/", ".pr.m", "", "拉取远端 /models/procs 下的所有模型...\n",
     "从远端获取 /models/procs 前缀下的文件列表...\n"},
    {"pipelines", "/models/pipelines/", ".ps.m", "qvps_",
     "拉取远端 /models/pipelines 下的所有模型...\n",
     "从远端获取 /models/pipelines 前缀下的文件列表...\n"},
}};

// Whether the relative path is a model file: below "procs/" ending ".pr.m" or below
// "pipelines/" ending ".ps.m" (directory compared exactly, suffix without regard to case).
bool isModelFile(std::string_view rel);

// The remote name under which push stores the local file at `rel`: model files flattened to
// their last element under their category prefix, everything else below "/models/pycodes/".
std::string remotePath(std::string_view rel);

// Where a listed remote file of a category goes locally.
struct LocalPlacement {
  std::string rel;        // the remote name after the category prefix
  std::string localRel;   // "/"-separated key below the root, cleaned (uncleaned when refused)
  bool accepted = false;  // false: the caller skips the entry silently, unless refused
  // Not accepted and not skipped: why the name cannot be placed as it is listed; the caller
  // reports it, and the command fails at the end.
  std::string refusal;
};

// Places the listed remote name `fileName` below the category's local directory. Not accepted
// when the name lacks the category prefix, has nothing after it, holds a NUL byte, or when the
// cleaned result is not strictly inside the category directory. A backslash in the name is
// refused before any cleaning: Windows and push (remotePath) read it as a separator, so the
// file would land, or go back up, under another name.
LocalPlacement localPlacement(const Category& category, std::string_view fileName);

// What push does with the vanished paths of a change set (each list keeps the given order).
// A vanished path whose remote name is also that of a file in `curr` (a model moved to another
// subfolder, a Python file moved to the root) is never deleted on the platform: that name holds,
// or is about to hold, the current file. Such a path is only dropped from the stored state.
struct Deletions {
  std::vector<std::string> remote;   // deleted on the platform
  std::vector<std::string> dropped;  // only removed from the stored state
};
Deletions splitDeletions(const std::vector<std::string>& deleted, const workspace::Snapshot& curr);

}  // namespace quorvane::sync
