#include "workspace/metadata.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <span>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/json_writer.hpp"
#include "support/text.hpp"

namespace quorvane::workspace {

using support::fail;
using support::JsonValue;
using support::Result;

std::string workspaceMetaDir(const std::string& root) {
  return support::joinPath(root, ".quorvane");
}
std::string workspaceIDPath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "workspace_id.json");
}
std::optional<std::string> findWorkspaceRoot(const std::string& start, const std::string& ceiling) {
  const std::string top = ceiling.empty() ? std::string() : support::cleanPath(ceiling);
  std::optional<decltype(support::FileVersion::dev)> device;
  std::string dir = start;
  for (;;) {
    if (auto v = support::fileVersionAt(dir, support::FollowLinks::Yes)) {
      if (device && v->dev != *device) return std::nullopt;  // a file-system boundary
      device = v->dev;
      auto id = support::statKind(workspaceIDPath(dir), support::FollowLinks::Yes);
      if (id && *id == support::FileKind::Regular) return dir;
    }
    if (dir == top) return std::nullopt;
    std::string up = support::dirName(dir);
    if (up == dir || up == top) return std::nullopt;
    dir = std::move(up);
  }
}

std::string workspaceStatePath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "file_state.json");
}
std::string ignoreFilePath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "ignore.txt");
}

Result<WorkspaceInfo> loadWorkspaceInfo(const std::string& root) {
  TRY_ASSIGN(auto data, support::readRegularFile(workspaceIDPath(root)));
  TRY_ASSIGN(auto doc, support::parseJson(data));
  WorkspaceInfo info;
  support::RecordDecoder dec;
  dec.field("workspace_id", info.WorkspaceID);
  TRY(dec.decode(doc));
  if (info.WorkspaceID.empty()) return fail("workspace_id 缺失");
  return info;
}

Result<void> saveWorkspaceInfo(const std::string& root, const std::string& id) {
  TRY(support::mkdirAll(workspaceMetaDir(root), support::kDirMode));
  JsonValue doc = JsonValue::makeObject({{"workspace_id", JsonValue::makeString(id)}});
  return support::writeFileAtomic(workspaceIDPath(root),
                                  *support::writeJson(doc, support::JsonStyle::Indented),
                                  support::kPrivateFileMode, support::LinkAtTarget::Replace);
}

namespace {

// Decodes "file_state.json" from parse events by the record rules: keys match a field exactly
// or without regard to letter case, a later member wins, null leaves a field as it is (for
// "files": no map, and a null entry keeps an earlier value of its key or reads as ""), and a
// value of the wrong type fails. The first such failure is kept while the parse goes on, so
// that a syntax error later in the document is reported first, as with a tree.
class FileStateReader : public support::JsonEvents {
 public:
  void scalar(JsonValue&& v) override {
    if (!error_.empty()) return;
    if (depth_ == 0) {
      if (!v.isNull()) recordError(v);
    } else if (depth_ == 1) {
      member(v);
    } else if (depth_ == 2 && inFiles_) {
      if (v.isNull()) {
        nullKeys_.push_back(std::move(pendingKey_));
      } else if (v.isString()) {
        files_.add(pendingKey_, std::string_view(v.str));
      } else {
        typeError(v, "files", "map of strings");
      }
    }
  }
  void startObject() override { open(JsonValue::Kind::Object); }
  void startArray() override { open(JsonValue::Kind::Array); }
  void key(std::string& key) override {
    if (depth_ == 1) {
      field_ = matchField(key);
    } else if (depth_ == 2 && inFiles_) {
      pendingKey_ = std::move(key);
    }
  }
  void endObject() override { close(); }
  void endArray() override { close(); }

  Result<FileState> take() && {
    if (!error_.empty()) return fail(error_);
    if (inFilesDone_) state_.Files = finishFiles();
    return std::move(state_);
  }

 private:
  enum class Field { None, Version, LastSyncTime, Files };

  static Field matchField(std::string_view key) {
    static const std::string kVersion = support::foldRecordKey("version");
    static const std::string kLastSync = support::foldRecordKey("last_sync_time");
    static const std::string kFiles = support::foldRecordKey("files");
    std::string folded = support::foldRecordKey(key);
    if (folded == kVersion) return Field::Version;
    if (folded == kLastSync) return Field::LastSyncTime;
    if (folded == kFiles) return Field::Files;
    return Field::None;
  }

  void member(const JsonValue& v) {
    switch (field_) {
      case Field::None:
        return;
      case Field::Version:
        if (v.isNull()) return;
        if (!v.isString()) return typeError(v, "version", "string");
        state_.Version = v.str;
        return;
      case Field::LastSyncTime:
        if (v.isNull()) return;
        if (v.kind == JsonValue::Kind::Int) {
          state_.LastSyncTime = v.i;
        } else if (v.kind == JsonValue::Kind::Uint &&
                   v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          state_.LastSyncTime = static_cast<std::int64_t>(v.u);
        } else {
          typeError(v, "last_sync_time", "int64");
        }
        return;
      case Field::Files:
        if (!v.isNull()) return typeError(v, "files", "map of strings");
        // null means no map, also after an earlier occurrence of the key
        files_ = {};
        nullKeys_.clear();
        inFilesDone_ = false;
        return;
    }
  }

  void open(JsonValue::Kind kind) {
    if (error_.empty()) {
      JsonValue probe;
      probe.kind = kind;
      if (depth_ == 0 && kind != JsonValue::Kind::Object) {
        recordError(probe);
      } else if (depth_ == 1 && field_ == Field::Files && kind == JsonValue::Kind::Object) {
        // a later occurrence of the key replaces the map, it does not add to it
        files_ = {};
        nullKeys_.clear();
        inFiles_ = true;
      } else if (depth_ == 1 && field_ != Field::None) {
        member(probe);
      } else if (depth_ == 2 && inFiles_) {
        typeError(probe, "files", "map of strings");
      }
    }
    ++depth_;
  }

  void close() {
    --depth_;
    if (depth_ == 1 && inFiles_) {
      inFiles_ = false;
      inFilesDone_ = true;
    }
  }

  // The map read last: its string entries, plus its null entries under keys it has no string
  // for, as empty hashes.
  Snapshot finishFiles() {
    Snapshot read = std::move(files_).take();
    std::erase_if(nullKeys_, [&](const std::string& k) { return read.contains(k); });
    if (nullKeys_.empty()) return read;
    SnapshotBuilder all;
    for (const auto& [path, hash] : read) all.add(path, hash);
    for (const auto& k : nullKeys_) all.add(k, std::string_view());
    return std::move(all).take();
  }

  void typeError(const JsonValue& v, std::string_view field, std::string_view wanted) {
    if (error_.empty()) error_ = support::jsonTypeError(v, field, wanted).message();
  }
  void recordError(const JsonValue& v) {
    if (error_.empty()) {
      error_ = std::string("json: cannot decode ") + support::jsonKindName(v) + " into a record";
    }
  }

  FileState state_;
  SnapshotBuilder files_;
  std::vector<std::string> nullKeys_;
  std::string pendingKey_;
  std::size_t depth_ = 0;
  Field field_ = Field::None;
  bool inFiles_ = false;
  bool inFilesDone_ = false;
  std::string error_;
};

// Reads the exact form that encodeFileState writes, line by line through a fixed buffer,
// without a general parser: that form is what the tool finds almost always, and parsing it is
// most of a push that has nothing to send.
// Any other text (other spacing, escapes, control characters, bytes that are not UTF-8,
// numbers out of range) or a read error gives nothing, and the general reader decides.
class CanonicalStateReader {
 public:
  CanonicalStateReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  std::optional<FileState> read() { return readLines(); }

 private:
  static constexpr std::size_t kBufSize = std::size_t{64} * 1024;

  // The next line without its "\n"; nothing at the end of the text. `last` tells whether the
  // line was the end of the text (no "\n" after it).
  std::optional<std::string_view> line(bool& last) {
    for (;;) {
      if (auto nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string_view l(buf_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        last = false;
        return l;
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return std::nullopt;
        std::string_view l(buf_.data() + pos_, buf_.size() - pos_);
        pos_ = buf_.size();
        last = true;
        return l;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      const std::size_t have = buf_.size();
      buf_.resize(have + kBufSize);
      auto n = support::readSome(fd_, path_, std::span(buf_.data() + have, kBufSize));
      if (!n) return std::nullopt;
      buf_.resize(have + *n);
      if (*n == 0) eof_ = true;
    }
  }

  // Room for every entry the file can hold, so that the entries are never moved while they are
  // read: each line takes at least kMinLine bytes. Room never written costs no memory.
  void reserveFor(SnapshotBuilder& files) const {
    constexpr std::size_t kMinLine = 76;  // `    "a": "` + 64 digits + `",`
    constexpr std::size_t kMaxEntries = std::size_t{1} << 20;
    auto v = support::fileVersionOf(fd_, path_);
    if (!v || v->size <= 0) return;
    const auto size = static_cast<std::size_t>(v->size);
    files.reserve(std::min(size / kMinLine + 1, kMaxEntries), std::min(size, kMaxEntries * 64));
  }

  bool expect(std::string_view want) {
    bool last = false;
    auto l = line(last);
    return l && !last && *l == want;
  }

  // A JSON string that needs no unescaping: no backslash, no control character, valid UTF-8.
  static std::optional<std::string_view> plainString(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
    s = s.substr(1, s.size() - 2);
    bool ascii = true;
    for (char c : s) {
      auto b = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\' || b < 0x20) return std::nullopt;
      if (b >= 0x80) ascii = false;
    }
    if (!ascii && !support::isValidUtf8(s)) return std::nullopt;
    return s;
  }

  std::optional<FileState> readLines() {
    FileState st;
    bool last = false;
    if (!expect("{")) return std::nullopt;
    auto l = line(last);
    constexpr std::string_view kVersion = "  \"version\": ";
    if (!l || last || !l->starts_with(kVersion) || !l->ends_with(",")) return std::nullopt;
    auto version = plainString(l->substr(kVersion.size(), l->size() - kVersion.size() - 1));
    if (!version) return std::nullopt;
    st.Version = *version;
    l = line(last);
    constexpr std::string_view kTime = "  \"last_sync_time\": ";
    if (!l || last || !l->starts_with(kTime) || !l->ends_with(",")) return std::nullopt;
    std::string_view num = l->substr(kTime.size(), l->size() - kTime.size() - 1);
    if (num.empty() || num.front() == '+' || (num.size() > 1 && num.front() == '0') ||
        num.starts_with("-0")) {
      return std::nullopt;
    }
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), st.LastSyncTime);
    if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
    l = line(last);
    if (!l || last) return std::nullopt;
    if (*l == "  \"files\": {}") {
      l = line(last);
      if (!l || !last || *l != "}") return std::nullopt;
      return st;
    }
    if (*l != "  \"files\": {") return std::nullopt;
    SnapshotBuilder files;
    reserveFor(files);
    for (;;) {
      l = line(last);
      if (!l || last) return std::nullopt;
      if (*l == "  }") break;
      // "    KEY": "VALUE" with a comma after every entry but the last.
      std::string_view e = *l;
      if (!e.starts_with("    ")) return std::nullopt;
      e.remove_prefix(4);
      const bool comma = e.ends_with(",");
      if (comma) e.remove_suffix(1);
      auto sep = e.find("\": \"");
      if (sep == std::string_view::npos) return std::nullopt;
      auto key = plainString(e.substr(0, sep + 1));
      auto value = plainString(e.substr(sep + 3));
      if (!key || !value) return std::nullopt;
      files.add(*key, *value);
      bool lastEntry = !comma;
      if (lastEntry) {
        l = line(last);
        if (!l || last || *l != "  }") return std::nullopt;
        break;
      }
    }
    l = line(last);
    if (!l || !last || *l != "}") return std::nullopt;
    st.Files = std::move(files).take();
    return st;
  }

  int fd_;
  const std::string& path_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

Result<FileState> loadFileState(const std::string& root) {
  // One open; a file in any other form than the tool's own is read a second time from its
  // start by the general reader.
  const std::string path = workspaceStatePath(root);
  TRY_ASSIGN(support::Fd fd, support::openRegularFile(path));
  if (auto st = CanonicalStateReader(fd.get(), path).read()) return std::move(*st);
  TRY(support::rewindFile(fd.get(), path));
  FileStateReader reader;
  TRY(support::parseJsonFileEvents(fd.get(), path, reader));
  return std::move(reader).take();
}

std::string encodeFileState(const FileState& st) {
  std::string out = "{\n  \"version\": ";
  support::appendJsonString(out, st.Version);
  out += ",\n  \"last_sync_time\": ";
  out += std::to_string(st.LastSyncTime);
  out += ",\n  \"files\": {";
  bool first = true;
  for (const auto& [path, hash] : st.Files) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    support::appendJsonString(out, path);
    out += ": ";
    support::appendJsonString(out, hash.hex());
  }
  out += first ? "}\n}" : "\n  }\n}";
  return out;
}

Result<void> saveFileState(const std::string& root, FileState& st, support::Clock& clock) {
  TRY(support::mkdirAll(workspaceMetaDir(root), support::kDirMode));
  if (st.Version.empty()) st.Version = "1.0";
  st.LastSyncTime = clock.nowUnix();
  return support::writeFileAtomic(workspaceStatePath(root), encodeFileState(st),
                                  support::kPrivateFileMode, support::LinkAtTarget::Replace);
}

std::string unsentBackupsPath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "unsent_backups.json");
}

std::map<std::string, std::string> loadUnsentBackups(const std::string& root) {
  std::map<std::string, std::string> backups;
  auto data = support::readRegularFile(unsentBackupsPath(root));
  if (!data) return backups;
  auto doc = support::parseJson(*data);
  if (!doc) return backups;
  bool present = false;
  support::RecordDecoder dec;
  dec.field("backups", backups, present);
  if (!dec.decode(*doc)) backups.clear();
  return backups;
}

Result<void> saveUnsentBackups(const std::string& root,
                               const std::map<std::string, std::string>& backups) {
  const std::string path = unsentBackupsPath(root);
  if (backups.empty()) {
    auto kind = support::statKind(path, support::FollowLinks::No);
    if (kind && *kind == support::FileKind::Missing) return {};
    return support::removeFile(path);
  }
  std::vector<JsonValue::Member> members;
  members.reserve(backups.size());
  for (const auto& [backup, original] : backups) {
    members.emplace_back(backup, JsonValue::makeString(original));
  }
  JsonValue doc = JsonValue::makeObject({{"backups", JsonValue::makeObject(std::move(members))}});
  return support::writeFileAtomic(path, *support::writeJson(doc, support::JsonStyle::Indented),
                                  support::kPrivateFileMode, support::LinkAtTarget::Replace);
}

std::string downloadTagsPath(const std::string& root) {
  return support::joinPath(workspaceMetaDir(root), "download_tags.json");
}

DownloadTags loadDownloadTags(const std::string& root) {
  DownloadTags tags;
  auto data = support::readRegularFile(downloadTagsPath(root));
  if (!data) return tags;
  auto doc = support::parseJson(*data);
  if (!doc) return tags;
  std::vector<DownloadTag> files;
  support::RecordDecoder dec;
  dec.records("files", files, "DownloadTag", [](support::RecordDecoder& d, DownloadTag& t) {
    d.field("fileName", t.FileName).field("sha256", t.SHA256).field("etag", t.ETag);
  });
  if (!dec.decode(*doc)) return tags;
  for (DownloadTag& t : files) {
    if (t.FileName.empty() || t.SHA256.empty() || t.ETag.empty()) continue;
    std::string name = t.FileName;
    tags.insert_or_assign(std::move(name), std::move(t));
  }
  return tags;
}

Result<void> saveDownloadTags(const std::string& root, const DownloadTags& tags) {
  const std::string path = downloadTagsPath(root);
  if (tags.empty()) {
    auto kind = support::statKind(path, support::FollowLinks::No);
    if (kind && *kind == support::FileKind::Missing) return {};
    return support::removeFile(path);
  }
  std::vector<JsonValue> files;
  files.reserve(tags.size());
  for (const auto& [name, t] : tags) {
    files.push_back(JsonValue::makeObject({{"fileName", JsonValue::makeString(name)},
                                           {"sha256", JsonValue::makeString(t.SHA256)},
                                           {"etag", JsonValue::makeString(t.ETag)}}));
  }
  JsonValue doc = JsonValue::makeObject({{"files", JsonValue::makeArray(std::move(files))}});
  return support::writeFileAtomic(path, *support::writeJson(doc, support::JsonStyle::Indented),
                                  support::kPrivateFileMode, support::LinkAtTarget::Replace);
}

}  // namespace quorvane::workspace
