/*
 * Stores a sorted map from path to content hash in two flat buffers: one character arena for paths
 * and odd hash texts, and one vector of fixed-size entries holding offsets into it. The builder
 * appends to both in whatever order entries come, and take() then sorts the entries and drops
 * repeated paths. Lookup by binary search relies on that order. Hash text in canonical form is
 * turned into a binary digest on the way in; other text is kept verbatim.
 */
#include "workspace/snapshot_map.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "support/text.hpp"

namespace quorvane::workspace {

std::string digestHex(const Digest& d) {
  std::string out;
  out.reserve(2 * d.size());
  for (const unsigned char b : d) support::appendHex(out, b);
  return out;
}

namespace {

// The value of each lowercase hexadecimal digit, -1 for every other byte (upper case included:
// that is another text, not the same hash).
constexpr std::array<std::int8_t, 256> kNibble = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) {
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  }
  for (int c = 'a'; c <= 'f'; ++c) {
    t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  }
  return t;
}();

}  // namespace

std::optional<Digest> parseDigestHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Digest d{};
  int bad = 0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const std::int8_t hi = kNibble[static_cast<unsigned char>(hex[2 * i])];
    const std::int8_t lo = kNibble[static_cast<unsigned char>(hex[2 * i + 1])];
    // A valid digit is 0 to 15 and an invalid one is -1, so OR-ing leaves the sign bit set once
    // one bad digit is met, and a single test after the loop suffices. For "a3", hi is 10 and lo
    // is 3, which gives 0xA3.
    bad |= hi | lo;  // negative when either is not a digit
    d[i] = static_cast<std::uint8_t>(((hi & 0xF) << 4) | (lo & 0xF));
  }
  if (bad < 0) return std::nullopt;
  return d;
}

std::string HashView::hex() const { return digest_ ? digestHex(*digest_) : std::string(text_); }

bool operator==(const HashView& a, const HashView& b) {
  if (a.digest_ && b.digest_) return *a.digest_ == *b.digest_;
  // The text overload takes over here; as b holds no digest, it compares plain text and the calls
  // end there.
  if (a.digest_) return b == a.hex();
  if (b.digest_) return a == b.hex();
  return a.text_ == b.text_;
}

bool operator==(const HashView& a, std::string_view text) {
  if (!a.digest_) return a.text_ == text;
  auto d = parseDigestHex(text);
  return d && *d == *a.digest_;
}

Snapshot::Snapshot(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  SnapshotBuilder b;
  for (const auto& [path, hash] : pairs) b.add(path, hash);
  *this = std::move(b).take();
}

SnapshotEntry Snapshot::at(std::size_t i) const {
  const Entry& e = entries_[i];
  if (e.textLen == kNoText) return {pathOf(e), HashView(&e.digest)};
  // The text starts right where the path ends: with off 10 and pathLen 5 it is read from byte 15.
  return {pathOf(e), HashView(std::string_view(arena_.data() + e.off + e.pathLen, e.textLen))};
}

std::optional<HashView> Snapshot::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [this](const Entry& e, std::string_view p) { return pathOf(e) < p; });
  if (it == entries_.end() || pathOf(*it) != path) return std::nullopt;
  return at(static_cast<std::size_t>(it - entries_.begin())).second;
}

bool operator==(const Snapshot& a, const Snapshot& b) {
  if (a.size() != b.size()) return false;
  // Entries are compared by content, since equal snapshots may have different arena offsets when
  // their paths were added in another order.
  for (std::size_t i = 0; i < a.size(); ++i) {
    SnapshotEntry x = a.at(i), y = b.at(i);
    if (x.first != y.first || !(x.second == y.second)) return false;
  }
  return true;
}

void SnapshotBuilder::reserve(std::size_t entries, std::size_t pathBytes) {
  snap_.entries_.reserve(entries);
  snap_.arena_.reserve(pathBytes);
}

Snapshot::Entry& SnapshotBuilder::addPath(std::string_view path) {
  // The reference returned is good only until the next entry is added, which may reallocate the
  // vector.
  Snapshot::Entry& e = snap_.entries_.emplace_back();
  e.off = snap_.arena_.size();
  e.pathLen = static_cast<std::uint32_t>(path.size());
  snap_.arena_.append(path);
  return e;
}

void SnapshotBuilder::add(std::string_view path, const Digest& digest) {
  addPath(path).digest = digest;
}

void SnapshotBuilder::add(std::string_view path, std::string_view hashText) {
  if (auto d = parseDigestHex(hashText)) return add(path, *d);
  Snapshot::Entry& e = addPath(path);
  e.textLen = static_cast<std::uint32_t>(hashText.size());
  // Must directly follow the path's own append, because at() derives the text's position from the
  // end of the path.
  snap_.arena_.append(hashText);
}

void SnapshotBuilder::add(std::string_view path, const HashView& hash) {
  if (hash.digest()) return add(path, *hash.digest());
  add(path, std::string_view(hash.hex()));
}

Snapshot SnapshotBuilder::take() && {
  auto& entries = snap_.entries_;
  const Snapshot& s = snap_;
  auto less = [&s](const Snapshot::Entry& a, const Snapshot::Entry& b) {
    return s.pathOf(a) < s.pathOf(b);
  };
  // Only entries move; the arena stays put, so their offsets remain right. Positions given to
  // digestAt() and pathAt() no longer match the order of adding after this.
  if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    // Stability keeps equal paths in the order added, which the pass below needs to let the last
    // one win.
    std::stable_sort(entries.begin(), entries.end(), less);
  }
  // Of equal paths (adjacent now, in the order added) the last one stays.
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && s.pathOf(entries[i]) == s.pathOf(entries[i + 1])) continue;
    // `out` never passes `i`, so no unread entry is overwritten. For a, a, b the first a is
    // skipped, the second goes to slot 0 and b to slot 1, leaving two entries.
    entries[out++] = entries[i];
  }
  // No shrinking: capacity beyond the entries was never written, so it costs address space
  // only, while a shrink would copy (and fault in) the whole snapshot once more.
  entries.resize(out);
  return std::move(snap_);
}

}  // namespace quorvane::workspace
