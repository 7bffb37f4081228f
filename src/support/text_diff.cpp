#include "support/text_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <dtl/dtl.hpp>
#include <vector>

#include "support/text.hpp"

namespace quorvane::support {

namespace {

constexpr std::size_t kContext = 3;

// The lines of `text`, each with its line feed (the last one may have none).
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto len = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return lines;
}

enum class Op { Common, Removed, Added };
struct Edit {
  Op op;
  const std::string* line;
};

// "@@ -A,B +C,D @@", with the start of an empty range one before it, as diff and patch write it.
std::string hunkHeader(std::size_t oldStart, std::size_t oldCount, std::size_t newStart,
                       std::size_t newCount) {
  auto range = [](std::size_t start, std::size_t count) {
    return std::to_string(count == 0 ? start - 1 : start) + "," + std::to_string(count);
  };
  return "@@ -" + range(oldStart, oldCount) + " +" + range(newStart, newCount) + " @@";
}

}  // namespace

std::string unifiedDiff(std::string_view before, std::string_view after,
                        std::string_view beforeLabel, std::string_view afterLabel,
                        const DiffColors& colors) {
  if (before == after) return {};
  const std::vector<std::string> a = splitLines(before);
  const std::vector<std::string> b = splitLines(after);

  // The edit script of the whole texts, in order.
  std::vector<Edit> edits;
  if (a.empty() || b.empty()) {
    for (const auto& l : a) edits.push_back({Op::Removed, &l});
    for (const auto& l : b) edits.push_back({Op::Added, &l});
  } else {
    dtl::Diff<std::string, std::vector<std::string>> d(a, b);
    d.onHuge();
    d.compose();
    for (const auto& [elem, info] : d.getSes().getSequence()) {
      // The script's elements are copies: point at the lines of the texts instead.
      if (info.type == dtl::SES_ADD) {
        edits.push_back({Op::Added, &b[static_cast<std::size_t>(info.afterIdx - 1)]});
      } else if (info.type == dtl::SES_DELETE) {
        edits.push_back({Op::Removed, &a[static_cast<std::size_t>(info.beforeIdx - 1)]});
      } else {
        edits.push_back({Op::Common, &a[static_cast<std::size_t>(info.beforeIdx - 1)]});
      }
    }
  }

  auto label = [](std::string_view l) {
    return l.empty() ? std::string("/dev/null") : std::string(l);
  };
  std::string out = std::string(colors.meta) + "--- " + label(beforeLabel) +
                    std::string(colors.reset) + "\n" + std::string(colors.meta) + "+++ " +
                    label(afterLabel) + std::string(colors.reset) + "\n";

  // Hunks: each change with up to kContext common lines around it; changes closer than twice
  // that share a hunk.
  std::size_t i = 0;
  std::size_t oldLine = 1, newLine = 1;  // of edits[i]
  while (i < edits.size()) {
    // The next change.
    std::size_t first = i;
    std::size_t oldAt = oldLine, newAt = newLine;
    while (first < edits.size() && edits[first].op == Op::Common) {
      ++first;
      ++oldAt;
      ++newAt;
    }
    if (first == edits.size()) break;
    const std::size_t lead = std::min(kContext, first - i);
    std::size_t start = first - lead;
    std::size_t oldStart = oldAt - lead, newStart = newAt - lead;
    // Extend to the end of the last change that lies within 2 * kContext of the one before.
    std::size_t end = first;  // one past the last change
    std::size_t k = first;
    while (k < edits.size()) {
      if (edits[k].op != Op::Common) {
        end = ++k;
        continue;
      }
      std::size_t run = k;
      while (run < edits.size() && edits[run].op == Op::Common) ++run;
      if (run == edits.size() || run - k > 2 * kContext) break;
      k = run;
    }
    const std::size_t stop = std::min(edits.size(), end + kContext);
    std::size_t oldCount = 0, newCount = 0;
    std::string body;
    for (std::size_t e = start; e < stop; ++e) {
      const Edit& ed = edits[e];
      std::string_view mark = " ", color;
      if (ed.op == Op::Removed) {
        mark = "-";
        color = colors.removed;
      } else if (ed.op == Op::Added) {
        mark = "+";
        color = colors.added;
      }
      if (ed.op != Op::Added) ++oldCount;
      if (ed.op != Op::Removed) ++newCount;
      const std::string& line = *ed.line;
      const bool ended = !line.empty() && line.back() == '\n';
      std::string_view text(line.data(), ended ? line.size() - 1 : line.size());
      body += std::string(color) + std::string(mark) + std::string(text) +
              (color.empty() ? "" : std::string(colors.reset)) + "\n";
      if (!ended) body += "\\ No newline at end of file\n";
    }
    out += std::string(colors.hunk) + hunkHeader(oldStart, oldCount, newStart, newCount) +
           std::string(colors.reset) + "\n" + body;
    // Line numbers at `stop`.
    for (std::size_t e = start; e < stop; ++e) {
      if (edits[e].op != Op::Added) ++oldStart;
      if (edits[e].op != Op::Removed) ++newStart;
    }
    i = stop;
    oldLine = oldStart;
    newLine = newStart;
  }
  return out;
}

bool looksLikeText(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && isValidUtf8(bytes);
}

}  // namespace quorvane::support
