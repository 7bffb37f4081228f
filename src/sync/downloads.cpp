#include "sync/downloads.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "workspace/ignore.hpp"
#include "workspace/metadata.hpp"

namespace quorvane::sync {

using support::Result;

Result<support::FlushMode> flushModeOf(const support::Context& ctx, const std::string& dir) {
  auto value = ctx.env.get("QUORVANE_FLUSH");
  if (!value || value->empty()) return support::flushModeFor(dir);
  if (*value == "each") return support::FlushMode::EachFile;
  return support::fail("QUORVANE_FLUSH 只能是 \"each\" 或不设置: \"" + *value + "\"");
}

Result<std::vector<api::StoredObject>> listCategory(api::ApiClient& client,
                                                    const Category& category) {
  switch (category.listing) {
    case Listing::Pycodes:
      return api::listPycodeObjects(client);
    case Listing::Procs:
      return api::listProcObjects(client);
    case Listing::Pipelines:
      return api::listPipelineObjects(client);
  }
  return api::listObjects(client, category.remotePrefix);
}

Result<std::unique_ptr<DownloadFile>> DownloadFile::create(const std::string& target,
                                                           const std::string& fallbackDir) {
  std::string dir = support::dirName(target);
  auto isDir = [](const std::string& d) {
    auto kind = support::statKind(d, support::FollowLinks::Yes);
    return kind && *kind == support::FileKind::Directory;
  };
  if (!isDir(dir)) dir = fallbackDir;
  TRY_ASSIGN(auto file, support::AtomicFile::createIn(dir, target, support::kPublicFileMode));
  return std::unique_ptr<DownloadFile>(new DownloadFile(std::move(file)));
}

DownloadFile::~DownloadFile() { discard(); }

Result<void> DownloadFile::restart() {
  TRY(file_.rewind());
  (void)sha_.hexDigest();  // resets the digest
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

Result<void> DownloadFile::place() { return file_.place(); }

Result<bool> DownloadFile::placeIfFree() { return file_.placeIfFree(); }

void DownloadFile::discard() { file_.discard(); }

std::vector<Download> placedDownloads(const std::string& root, const Category& category,
                                      const std::vector<api::StoredObject>& listed) {
  static const workspace::IgnoreMatcher builtin = workspace::builtinIgnoreMatcher();
  std::vector<Download> out;
  for (const auto& o : listed) {
    auto place = localPlacement(category, o.FileName);
    if (!place.accepted || workspace::ignoredAtAnyDepth(builtin, place.localRel)) continue;
    std::string localPath = support::joinPath(root, place.localRel);
    out.push_back(Download{o.FileName, std::move(place), std::move(localPath), nullptr});
  }
  return out;
}

std::string downloadWaitingDir(const std::string& root) {
  std::string dir = workspace::workspaceMetaDir(root);
  auto kind = support::statKind(dir, support::FollowLinks::No);
  return kind && *kind == support::FileKind::Directory ? dir : root;
}

}  // namespace quorvane::sync
