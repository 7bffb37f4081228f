#include "sync/downloads.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "support/text.hpp"
#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::sync {

using support::Result;

namespace {

// Why a listed name that held an unpaired surrogate or bytes that are not UTF-8 is not fetched:
// it was read with U+FFFD in their place, a name the platform never listed.
constexpr std::string_view kUnlistableName =
    "名称含有无法表示的字符 (不成对的代理项或非 UTF-8 字节)";

}  // namespace

Result<support::FlushMode> flushModeOf(const support::Context& ctx, const std::string& dir) {
  auto value = ctx.env.get("QUORVANE_FLUSH");
  if (!value || value->empty()) return support::flushModeFor(dir);
  if (*value == "each") return support::FlushMode::EachFile;
  return support::fail("QUORVANE_FLUSH 只能是 \"each\" 或不设置: \"" + *value + "\"");
}

CategoryListings::CategoryListings(api::ApiClient& client, int transfers) : client_(client) {
  if (transfers <= 1) return;
  for (const auto& category : kCategories) {
    pending_.push_back(api::PendingListing::start(client, category.remotePrefix));
  }
}

Result<std::vector<api::StoredObject>> CategoryListings::take(const Category& category) {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (&kCategories[i] != &category) continue;
    TRY(pending_[i]);
    return pending_[i]->read();
  }
  return api::listObjects(client_, category.remotePrefix);
}

Result<std::unique_ptr<DownloadFile>> DownloadFile::create(const std::string& root,
                                                           const std::string& localRel,
                                                           const std::string& target) {
  // A directory still to be made is made in the nearest one that exists: waiting there, the
  // download is on the file system of its place, even when that is another one than the
  // workspace root's.
  TRY_ASSIGN(const auto dir, support::OpenDir::openInside(root, support::dirName(localRel),
                                                          support::MissingDirs::Nearest));
  TRY_ASSIGN(auto file, support::AtomicFile::createIn(dir, target, support::kPublicFileMode));
  return std::unique_ptr<DownloadFile>(new DownloadFile(std::move(file)));
}

DownloadFile::~DownloadFile() { discard(); }

Result<void> DownloadFile::restart() {
  TRY(file_.rewind());
  sha_.reset();
  return {};
}

Result<void> DownloadFile::write(std::string_view bytes) {
  sha_.update(bytes);
  return file_.write(bytes);
}

const std::string& DownloadFile::hash() {
  if (hash_.empty()) hash_ = sha_.hexDigest();
  return hash_;
}

Result<void> DownloadFile::flush() { return file_.flush(); }

std::string DownloadFile::directory() const { return support::dirName(file_.tempPath()); }

Result<void> DownloadFile::place(const support::OpenDir& dir, const std::string& name) {
  return file_.placeIn(dir, name);
}

Result<bool> DownloadFile::placeIfFree(const support::OpenDir& dir, const std::string& name) {
  return file_.placeIfFreeIn(dir, name);
}

void DownloadFile::discard() { file_.discard(); }

void rememberPlaced(workspace::KnownFiles& written, Download& item) {
  auto v = support::fileVersionAt(item.localPath, support::FollowLinks::No);
  auto digest = workspace::parseDigestHex(item.file->hash());
  if (v && digest) {
    written.insert_or_assign(item.place.localRel,
                             workspace::KnownFile{workspace::fileStatOf(*v), *digest});
  }
}

void rememberTag(workspace::DownloadTags& tags, Download& item, const net::HttpResponse& resp) {
  const std::string& etag = resp.etag;
  // A strong tag is a quoted string; "W/" marks a weak one.
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"' ||
      !net::isValidHeaderValue(etag)) {
    tags.erase(item.fileName);
    return;
  }
  tags.insert_or_assign(item.fileName,
                        workspace::DownloadTag{item.fileName, item.file->hash(), etag});
}

const workspace::DownloadTag* tagToAsk(const workspace::DownloadTags& tags, const Download& item,
                                       const workspace::Snapshot& before) {
  auto tag = tags.find(item.fileName);
  if (tag == tags.end()) return nullptr;
  auto local = before.find(item.place.localRel);
  if (!local || !(*local == tag->second.SHA256)) return nullptr;
  return &tag->second;
}

support::Error Refusal::error(const std::string& root) const {
  // Joined without cleaning: a refused name is shown as it was listed, backslashes included.
  std::string path = root;
  if (!path.ends_with('/')) path += '/';
  path += localRel;
  return support::Error("无法写入 " + support::shownName(path) + ": " + reason);
}

std::string LocalNames::refusal(std::string_view localRel) {
  if (std::string link = linkOnTheWay(localRel); !link.empty()) {
    return "路径中的 \"" + support::shownName(link) + "\" 是符号链接, 不会写入它指向的位置";
  }
  if (rules_.windowsNames) {
    if (std::string problem = windowsNameProblem(localRel); !problem.empty()) return problem;
  }
  if (!rules_.foldsCase) return {};
  if (std::string other = claims_.conflict(localRel); !other.empty()) {
    return "与 \"" + support::shownName(other) + "\" 只有大小写不同";
  }
  if (std::string conflict = localConflict(localRel); !conflict.empty()) return conflict;
  claims_.add(localRel);
  return {};
}

std::string LocalNames::linkOnTheWay(std::string_view localRel) {
  for (std::size_t end = localRel.find('/'); end != std::string_view::npos;
       end = localRel.find('/', end + 1)) {
    const std::string_view dir = localRel.substr(0, end);
    auto kind = kinds_.find(dir);
    if (kind == kinds_.end()) {
      // What cannot be looked at is no link that was seen; placing there reports the failure.
      auto k = support::statKind(support::joinPath(root_, dir), support::FollowLinks::No);
      kind = kinds_.emplace(std::string(dir), k ? *k : support::FileKind::Other).first;
    }
    if (kind->second == support::FileKind::Symlink) return std::string(dir);
    if (kind->second != support::FileKind::Directory) return {};
  }
  return {};
}

std::string LocalNames::localConflict(std::string_view localRel) {
  std::string dir;  // relative to the root, "" for the root itself
  std::size_t start = 0;
  while (start < localRel.size()) {
    std::size_t end = localRel.find('/', start);
    if (end == std::string_view::npos) end = localRel.size();
    const std::string_view element = localRel.substr(start, end - start);
    auto listed = local_.find(dir);
    if (listed == local_.end()) {
      std::map<std::string, std::string, std::less<>> names;
      // A directory that cannot be read holds nothing to compare with; placing in it reports
      // the failure.
      if (auto entries = support::listDir(dir.empty() ? root_ : support::joinPath(root_, dir))) {
        for (auto& e : *entries) names.try_emplace(foldCase(e.name), std::move(e.name));
      }
      listed = local_.emplace(dir, std::move(names)).first;
    }
    auto found = listed->second.find(foldCase(element));
    if (found == listed->second.end()) {
      // No entry is listed under this name, but the volume may still resolve it to one: a short
      // (8.3) alias of a long name, or a letter case it folds where foldCase does not.
      std::string path = dir.empty() ? std::string(element) : dir + "/" + std::string(element);
      const std::optional<std::string> stored =
          support::storedNameAt(support::joinPath(root_, path)).value_or(std::nullopt);
      if (!stored.has_value()) return {};  // nothing there, nor below
      const std::string& storedName = *stored;
      if (storedName == element) return {};
      path = dir.empty() ? storedName : dir + "/" + storedName;
      return "本地的 \"" + support::shownName(path) + "\" 也叫这个名称";
    }
    std::string path = dir.empty() ? found->second : dir + "/" + found->second;
    if (found->second != element) {
      return "与本地的 \"" + support::shownName(path) + "\" 只有大小写不同";
    }
    dir = std::move(path);
    start = end + 1;
  }
  return {};
}

PlacedDownloads placedDownloads(const std::string& root, const Category& category,
                                const std::vector<api::StoredObject>& listed, LocalNames& names) {
  static const workspace::IgnoreMatcher builtin = workspace::builtinIgnoreMatcher();
  PlacedDownloads out;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& o = listed[i];
    auto place = localPlacement(category, o.FileName);
    if (!place.refusal.empty()) {
      out.refused.push_back(Refusal{i, std::move(place.localRel), std::move(place.refusal)});
      continue;
    }
    if (!place.accepted || workspace::ignoredAtAnyDepth(builtin, place.localRel)) continue;
    if (o.FileNameReplaced) {
      out.refused.push_back(Refusal{i, std::move(place.localRel), std::string(kUnlistableName)});
      continue;
    }
    if (std::string reason = names.refusal(place.localRel); !reason.empty()) {
      out.refused.push_back(Refusal{i, std::move(place.localRel), std::move(reason)});
      continue;
    }
    std::string localPath = support::joinPath(root, place.localRel);
    out.downloads.push_back(
        Download{i, o.FileName, std::move(place), std::move(localPath), nullptr});
  }
  return out;
}

Result<support::OpenDir> placeDirectory(const std::string& root, const std::string& localRel) {
  return support::OpenDir::openInside(root, support::dirName(localRel), support::MissingDirs::Make);
}

}  // namespace quorvane::sync
