/*
 * Renders a snapshot in braces, each entry on its own line, an empty one as {}.
 */
#include "testing/printers.hpp"

#include <ostream>

namespace quorvane::workspace {

void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << "{";
  for (const auto& [path, hash] : s) *os << "\n  " << path << " " << hash.hex();
  *os << (s.empty() ? "}" : "\n}");
}

}  // namespace quorvane::workspace
