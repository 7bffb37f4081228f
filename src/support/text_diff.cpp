/*
 * Both texts are cut into lines, LineDiff turns the two lists into one edit script, and
 * unifiedDiff groups that script into hunks. The script is in output order: its Common and Removed
 * entries together spell the old text, its Common and Added entries the new one. The line numbers
 * in the hunk headers are counted from that, so the order in which edits are pushed matters. Edits
 * only point at lines, so the two line vectors have to outlive the script unchanged.
 */
#include "support/text_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/text.hpp"

namespace quorvane::support {

namespace {

// Also sets when two changes share a hunk: at most twice this many common lines between them.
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

// Myers' O((N+M)D) difference algorithm in linear space: the middle snake of the two ranges
// splits them in two smaller problems, after their common head and tail are taken off. Lines
// are compared by a number given to each distinct text, so each comparison is one integer's.
class LineDiff {
 public:
  // emplace leaves an existing entry alone, so equal lines get the same number: x,y against y,z
  // becomes 0,1 against 1,2. The map's keys are views into a and b, but it ends with the
  // constructor and only the numbers stay.
  LineDiff(const std::vector<std::string>& a, const std::vector<std::string>& b,
           std::vector<Edit>& out)
      : a_(a), b_(b), out_(out) {
    std::unordered_map<std::string_view, int> ids;
    auto idOf = [&](const std::string& line) {
      return ids.emplace(line, static_cast<int>(ids.size())).first->second;
    };
    for (const auto& l : a) ia_.push_back(idOf(l));
    for (const auto& l : b) ib_.push_back(idOf(l));
  }
  void run() { diff(0, ia_.size(), 0, ib_.size()); }

 private:
  using Index = std::ptrdiff_t;

  // Appends the edits for a[aLo, aHi) against b[bLo, bHi) in order: common head, middle, common
  // tail. Changing that order would scramble the script, since nothing sorts it later.
  void diff(std::size_t aLo, std::size_t aHi, std::size_t bLo, std::size_t bHi) {
    std::size_t head = 0;
    while (aLo + head < aHi && bLo + head < bHi && ia_[aLo + head] == ib_[bLo + head]) ++head;
    for (std::size_t i = 0; i < head; ++i) out_.push_back({Op::Common, &a_[aLo + i]});
    aLo += head;
    bLo += head;
    std::size_t tail = 0;
    while (aLo + tail < aHi && bLo + tail < bHi && ia_[aHi - 1 - tail] == ib_[bHi - 1 - tail]) {
      ++tail;
    }
    aHi -= tail;
    bHi -= tail;
    if (aLo == aHi) {
      for (std::size_t j = bLo; j < bHi; ++j) out_.push_back({Op::Added, &b_[j]});
    } else if (bLo == bHi) {
      for (std::size_t i = aLo; i < aHi; ++i) out_.push_back({Op::Removed, &a_[i]});
    } else {
      // Both ranges are non-empty here, and they differ in their first lines and in their last
      // lines.
      split(aLo, aHi, bLo, bHi);
    }
    for (std::size_t i = 0; i < tail; ++i) out_.push_back({Op::Common, &a_[aHi + i]});
  }

  // Finds where a shortest edit path crosses the middle, searching from both ends at once,
  // and diffs the two halves on either side of that point.
  void split(std::size_t aLo, std::size_t aHi, std::size_t bLo, std::size_t bHi) {
    const auto n = static_cast<Index>(aHi - aLo);
    const auto m = static_cast<Index>(bHi - bLo);
    // A path has at most n + m edits, so each search needs to cover only half of them, rounded up.
    const Index maxD = (n + m + 1) / 2;
    const Index offset = maxD, size = 2 * maxD + 2;
    // The entry for diagonal k = x - y, stored at offset + k, is the furthest x reached on it, or
    // -1 if none. The size leaves room for the neighbours k - 1 and k + 1 of the outermost
    // diagonals.
    std::vector<Index> forward(static_cast<std::size_t>(size), -1);
    std::vector<Index> backward(static_cast<std::size_t>(size), -1);
    // A seed on diagonal 1 lets the round d = 0 take the ordinary step and start at x = 0, y = 0.
    forward[static_cast<std::size_t>(offset + 1)] = 0;
    backward[static_cast<std::size_t>(offset + 1)] = 0;
    const Index delta = n - m;
    // The parity of n - m is that of the number of edits. If it is odd, the two searches meet
    // during a forward step, otherwise during a backward one, so each checks for overlap in its
    // own case only.
    const bool oddDelta = (delta % 2) != 0;
    auto at = [](std::vector<Index>& v, Index k) -> Index& {
      return v[static_cast<std::size_t>(k)];
    };
    auto aAt = [&](Index x) { return ia_[aLo + static_cast<std::size_t>(x)]; };
    auto bAt = [&](Index y) { return ib_[bLo + static_cast<std::size_t>(y)]; };
    Index kStart1 = 0, kEnd1 = 0, kStart2 = 0, kEnd2 = 0;
    for (Index d = 0; d < maxD; ++d) {
      for (Index k = -d + kStart1; k <= d - kEnd1; k += 2) {
        const Index ko = offset + k;
        // Comes from diagonal k + 1 by adding a line of b (x stays) or from k - 1 by removing a
        // line of a (x grows), whichever got further. The outermost diagonals have just one
        // neighbour to come from.
        Index x = (k == -d || (k != d && at(forward, ko - 1) < at(forward, ko + 1)))
                      ? at(forward, ko + 1)
                      : at(forward, ko - 1) + 1;
        Index y = x - k;
        while (x < n && y < m && aAt(x) == bAt(y)) {
          ++x;
          ++y;
        }
        at(forward, ko) = x;
        if (x > n) {
          // This diagonal has left the grid on the right, so later rounds skip it; the bounds move
          // by 2 because k does.
          kEnd1 += 2;
        } else if (y > m) {
          kStart1 += 2;
        } else if (oddDelta) {
          // The backward search counts from the ends, so its diagonal for the same points is delta
          // - k, and its x stands for n - x here.
          const Index k2o = offset + delta - k;
          if (k2o >= 0 && k2o < size && at(backward, k2o) != -1 && x >= n - at(backward, k2o)) {
            return halves(aLo, aHi, bLo, bHi, x, y);
          }
        }
      }
      for (Index k = -d + kStart2; k <= d - kEnd2; k += 2) {
        const Index ko = offset + k;
        Index x = (k == -d || (k != d && at(backward, ko - 1) < at(backward, ko + 1)))
                      ? at(backward, ko + 1)
                      : at(backward, ko - 1) + 1;
        Index y = x - k;
        // The same walk over equal lines, read from the ends of the ranges toward their starts.
        while (x < n && y < m && aAt(n - x - 1) == bAt(m - y - 1)) {
          ++x;
          ++y;
        }
        at(backward, ko) = x;
        if (x > n) {
          kEnd2 += 2;
        } else if (y > m) {
          kStart2 += 2;
        } else if (!oddDelta) {
          const Index k1o = offset + delta - k;
          if (k1o >= 0 && k1o < size && at(forward, k1o) != -1) {
            const Index x1 = at(forward, k1o);
            // Takes y from the forward diagonal, so that the split point is in forward coordinates
            // as in the other branch. For a = x,y and b = z,x, offset is 2 and the searches meet
            // with k1o = 1 and x1 = 1, so y1 = 2; the halves then give +z, x, -y.
            const Index y1 = offset + x1 - k1o;
            if (x1 >= n - x) return halves(aLo, aHi, bLo, bHi, x1, y1);
          }
        }
      }
    }
    // No line in common.
    for (std::size_t i = aLo; i < aHi; ++i) out_.push_back({Op::Removed, &a_[i]});
    for (std::size_t j = bLo; j < bHi; ++j) out_.push_back({Op::Added, &b_[j]});
  }

  void halves(std::size_t aLo, std::size_t aHi, std::size_t bLo, std::size_t bHi, Index x,
              Index y) {
    // x and y count from the start of the ranges, hence the added bounds. The left half must be
    // done first to keep the script in order.
    const std::size_t aMid = aLo + static_cast<std::size_t>(x);
    const std::size_t bMid = bLo + static_cast<std::size_t>(y);
    diff(aLo, aMid, bLo, bMid);
    diff(aMid, aHi, bMid, bHi);
  }

  const std::vector<std::string>& a_;
  const std::vector<std::string>& b_;
  std::vector<Edit>& out_;
  // Line numbers of a_ and b_ at the same indexes, used for comparing; the texts are used for the
  // output.
  std::vector<int> ia_, ib_;
};

// "@@ -A,B +C,D @@", with the start of an empty range one before it, as diff and patch write it.
std::string hunkHeader(std::size_t oldStart, std::size_t oldCount, std::size_t newStart,
                       std::size_t newCount) {
  auto range = [](std::size_t start, std::size_t count) {
    // A new file of two lines has oldStart 1 and oldCount 0, which gives "@@ -0,0 +1,2 @@".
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
  LineDiff(a, b, edits).run();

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
    // Less than kContext only near the start of the text: later hunks begin after a gap of at
    // least seven common lines, of which the previous hunk took three.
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
      // Six common lines are filled by three of context from each side, so the hunks join; with
      // seven, one line would stay out and a new hunk starts. A run that reaches the end has no
      // change after it.
      if (run == edits.size() || run - k > 2 * kContext) break;
      k = run;
    }
    const std::size_t stop = std::min(edits.size(), end + kContext);
    std::size_t oldCount = 0, newCount = 0;
    // Built apart because the header before it needs the counts, which are known only after the
    // loop.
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
      // The line feed is taken off and put back after the colour reset, so that the colour ends on
      // its own line.
      const bool ended = !line.empty() && line.back() == '\n';
      std::string_view text(line.data(), ended ? line.size() - 1 : line.size());
      body += std::string(color) + std::string(mark) + std::string(text) +
              (color.empty() ? "" : std::string(colors.reset)) + "\n";
      // This marker belongs to the line above it and is in neither count.
      if (!ended) body += "\\ No newline at end of file\n";
    }
    out += std::string(colors.hunk) + hunkHeader(oldStart, oldCount, newStart, newCount) +
           std::string(colors.reset) + "\n" + body;
    // Line numbers at `stop`.
    for (std::size_t e = start; e < stop; ++e) {
      if (edits[e].op != Op::Added) ++oldStart;
      if (edits[e].op != Op::Removed) ++newStart;
    }
    // Goes on after the trailing context, with both line numbers moved along to match, so no line
    // is printed twice.
    i = stop;
    oldLine = oldStart;
    newLine = newStart;
  }
  return out;
}

bool looksLikeText(std::string_view bytes) {
  // NUL is valid UTF-8, so it needs a test of its own.
  return bytes.find('\0') == std::string_view::npos && isValidUtf8(bytes);
}

}  // namespace quorvane::support
