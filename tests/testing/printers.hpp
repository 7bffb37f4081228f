#pragma once

#include <iosfwd>

#include "workspace/snapshot_map.hpp"

// How test failure messages show the tool's values. gtest finds each PrintTo by the namespace
// of the value's type, so they live in the namespaces of those types.
namespace quorvane::workspace {

// A snapshot, one "path hash" line per entry.
void PrintTo(const Snapshot& s, std::ostream* os);

}  // namespace quorvane::workspace
