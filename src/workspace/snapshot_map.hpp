#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::workspace {

// A SHA-256 digest in binary.
using Digest = std::array<std::uint8_t, 32>;

// The digest written as 64 lowercase hexadecimal characters.
std::string digestHex(const Digest& d);

// The digest that `hex` spells, when it is exactly 64 lowercase hexadecimal characters (the
// only form the tool writes); nothing for any other text.
std::optional<Digest> parseDigestHex(std::string_view hex);

// A file's content hash as a snapshot holds it: a digest, or, for a stored state edited by
// hand, the text found there (kept as it was, so that it is written back unchanged and never
// equals a computed hash).
class HashView {
 public:
  HashView() = default;
  explicit HashView(const Digest* digest) : digest_(digest) {}
  explicit HashView(std::string_view text) : text_(text) {}

  // The digest, or nullptr when the hash is text of another form.
  const Digest* digest() const { return digest_; }
  // The hash as written in the stored state.
  std::string hex() const;

  friend bool operator==(const HashView& a, const HashView& b);
  // Compares with a hash written as text: equal exactly when the texts are.
  friend bool operator==(const HashView& a, std::string_view text);

 private:
  const Digest* digest_ = nullptr;
  std::string_view text_;
};

// One entry of a snapshot, valid while the snapshot lives and is not changed.
struct SnapshotEntry {
  std::string_view first;  // the "/"-separated relative path
  HashView second;         // its content hash
};

// Path → content hash, in ascending byte order of paths, each path once. Paths (and the rare
// hash texts) live in one character arena and each entry is a fixed 48 bytes, so that a
// snapshot of many files costs little more than their names.
class Snapshot {
 public:
  Snapshot() = default;
  // From pairs of path and hash text; a later pair for the same path wins.
  Snapshot(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = SnapshotEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = SnapshotEntry;

    const_iterator() = default;
    const_iterator(const Snapshot* s, std::size_t i) : s_(s), i_(i) {}
    SnapshotEntry operator*() const { return s_->at(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      i_ = static_cast<std::size_t>(static_cast<difference_type>(i_) + n);
      return *this;
    }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.i_ == b.i_;
    }

   private:
    const Snapshot* s_ = nullptr;
    std::size_t i_ = 0;
  };

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  SnapshotEntry at(std::size_t i) const;

  // The hash stored for `path`, or nothing.
  std::optional<HashView> find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path).has_value(); }

  friend bool operator==(const Snapshot& a, const Snapshot& b);

 private:
  friend class SnapshotBuilder;
  static constexpr std::uint32_t kNoText = 0xFFFFFFFF;
  struct Entry {
    std::uint64_t off = 0;            // path, followed by the hash text when there is one
    std::uint32_t pathLen = 0;        //
    std::uint32_t textLen = kNoText;  // kNoText: the hash is `digest`
    Digest digest{};
  };
  std::string_view pathOf(const Entry& e) const { return {arena_.data() + e.off, e.pathLen}; }

  std::string arena_;
  std::vector<Entry> entries_;
};

// Collects entries in any order; take() sorts them by path and keeps, for a path added more
// than once, the last one added.
class SnapshotBuilder {
 public:
  void reserve(std::size_t entries, std::size_t pathBytes);
  void add(std::string_view path, const Digest& digest);
  // The text form: 64 lowercase hexadecimal characters become a digest, anything else is kept
  // as text.
  void add(std::string_view path, std::string_view hashText);
  void add(std::string_view path, const HashView& hash);
  // The number of entries added so far (before duplicates are dropped).
  std::size_t count() const { return snap_.entries_.size(); }
  // The digest of the entry added `i`-th (0-based), to be filled in later.
  Digest& digestAt(std::size_t i) { return snap_.entries_[i].digest; }
  // The path of the entry added `i`-th.
  std::string_view pathAt(std::size_t i) const { return snap_.pathOf(snap_.entries_[i]); }
  Snapshot take() &&;

 private:
  Snapshot::Entry& addPath(std::string_view path);
  Snapshot snap_;
};

}  // namespace quorvane::workspace
