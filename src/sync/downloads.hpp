#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/storage.hpp"
#include "net/http.hpp"
#include "support/context.hpp"
#include "support/crypto.hpp"
#include "support/error.hpp"
#include "support/flush.hpp"
#include "support/fs.hpp"
#include "sync/layout.hpp"
#include "sync/local_names.hpp"
#include "workspace/metadata.hpp"
#include "workspace/snapshot.hpp"

// What init and pull fetch and where it goes: how the files they write are made durable, the
// listings, the local place of each listed file, and the file a download is written to until
// it is placed.
namespace quorvane::sync {

// How init and pull make the files they write durable: QUORVANE_FLUSH=each asks for one flush
// per file; otherwise what suits the file system of `dir` (support::flushModeFor). Any other
// value of QUORVANE_FLUSH fails with a message naming it.
support::Result<support::FlushMode> flushModeOf(const support::Context& ctx,
                                                const std::string& dir);

// The storage listings of the categories, in the order init and pull go through them. With
// more than one request in flight allowed, all are asked for at once, so that the later ones
// arrive while the earlier categories are downloaded; with one, each is asked for when it is
// taken. Listings not taken are cut off when this is dropped.
class CategoryListings {
 public:
  CategoryListings(api::ApiClient& client, int transfers);
  // The listing of `category`, waited for.
  support::Result<std::vector<api::StoredObject>> take(const Category& category);

 private:
  api::ApiClient& client_;
  // By category; empty when each is asked for when it is taken.
  std::vector<support::Result<api::PendingListing>> pending_;
};

// A body fetched only to be compared: hashed as it arrives and never kept (pull --dry-run and
// push's look at the platform).
class HashSink final : public net::BodySink {
 public:
  support::Result<void> restart() override {
    sha_.reset();
    return {};
  }
  support::Result<void> write(std::string_view bytes) override {
    sha_.update(bytes);
    return {};
  }
  // The SHA-256 of the body in lowercase hex; call once, after the download.
  std::string hash() { return sha_.hexDigest(); }

 private:
  support::Sha256 sha_;
};

// A download's body on its way to its local place: a support::AtomicFile in the nearest
// directory on the way to that place that exists (the place's own directory once it is made),
// so that it is on the file system that will hold it; hashed as it arrives. The temporary file
// is removed unless it is placed.
class DownloadFile final : public net::BodySink {
 public:
  // For the local key `localRel` below `root` (its path being `target`); no link below `root`
  // is followed on the way. Fails with "open ROOT: reason" or "open TARGET: reason".
  static support::Result<std::unique_ptr<DownloadFile>> create(const std::string& root,
                                                               const std::string& localRel,
                                                               const std::string& target);
  ~DownloadFile() override;
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  support::Result<void> restart() override;
  support::Result<void> write(std::string_view bytes) override;

  // The SHA-256 of the whole body, in lowercase hex; call after the download.
  const std::string& hash();
  // Flushes the file to disk (once). May run on another thread, while nothing else uses it.
  support::Result<void> flush();
  // The directory that holds the file until it is placed.
  std::string directory() const;
  // Renames the file over the entry `name` of `dir`, its target's directory, flushed or not.
  support::Result<void> place(const support::OpenDir& dir, const std::string& name);
  // As place(), but never replaces an entry at the target: false, with the download kept for
  // another try, when something took that place.
  support::Result<bool> placeIfFree(const support::OpenDir& dir, const std::string& name);
  // Removes the temporary file now.
  void discard();

 private:
  explicit DownloadFile(support::AtomicFile file) : file_(std::move(file)) {}
  support::AtomicFile file_;
  support::Sha256 sha_;
  std::string hash_;
};

// A listed file that init or pull writes locally, with its download once started.
struct Download {
  std::size_t position = 0;  // in the listing
  std::string fileName;      // the remote name
  LocalPlacement place;
  std::string localPath;
  std::unique_ptr<DownloadFile> file;
  // When asked with a remembered tag (tagToAsk): the hash of the bytes the local file holds,
  // which an answer "not modified" confirms.
  std::string taggedHash;
};

// Records in `written` the download `item` just placed: the status of its local place now and
// the hash of its bytes, for the snapshot taken after it (workspace::snapshotWorkspace), which
// then need not read it again. Nothing when either cannot be had.
void rememberPlaced(workspace::KnownFiles& written, Download& item);

// Notes in `tags` the tag the platform sent with the download `item` (answer `resp`, whose body
// is in `item.file`) and the hash of the bytes that came with it. Only a strong entity tag
// tells that the bytes are the same: without one (none, or a weak "W/" one) an earlier tag of
// the name is forgotten.
void rememberTag(workspace::DownloadTags& tags, Download& item, const net::HttpResponse& resp);

// The tag to send with the download of `item`: the one remembered for its remote name, when
// the local file (as the snapshot `before` read it) still holds the bytes that came with it;
// nullptr otherwise, and the file is then asked for whole.
const workspace::DownloadTag* tagToAsk(const workspace::DownloadTags& tags, const Download& item,
                                       const workspace::Snapshot& before);

// A listed file whose local place the local file system cannot hold as it is named. It is not
// downloaded; the command places the others and fails at the end.
struct Refusal {
  std::size_t position = 0;  // in the listing
  std::string localRel;
  std::string reason;
  // "无法写入 PATH: REASON", PATH being `root` joined with the local key.
  support::Error error(const std::string& root) const;
};

// Decides, for one init or pull, which local places the local file system can hold: none
// whose way passes through a symbolic link below `root` (the write would land where the link
// points, outside the workspace or in ".git"); under the Windows rules no name Windows cannot hold;
// on a volume that folds letter case no name that differs only in case from a place claimed earlier
// in the command (the first one listed is placed) or from an entry that exists below `root`, nor
// one that the volume resolves to such an entry under another name, such as its short (8.3) alias
// (it is never replaced through either).
class LocalNames {
 public:
  LocalNames(std::string root, NameRules rules) : root_(std::move(root)), rules_(rules) {}
  // Why `localRel` cannot be placed, or empty; an empty answer claims the place.
  std::string refusal(std::string_view localRel);

 private:
  // Why an existing entry on the way to `localRel` blocks it (it differs only in letter case, or
  // the volume resolves the name to it under another name), or empty.
  std::string localConflict(std::string_view localRel);
  // The first directory on the way to `localRel` that is a symbolic link, or empty.
  std::string linkOnTheWay(std::string_view localRel);

  std::string root_;
  NameRules rules_;
  CaseClaims claims_;
  // What is at each directory on the way to a listed place, by its relative path.
  std::map<std::string, support::FileKind, std::less<>> kinds_;
  // The names found in a directory below the root ("" for the root), by folded name.
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> local_;
};

// The listed files of `category` that have a local place below `root`, and those refused, each
// in listing order: a name holding a backslash (localPlacement), a name that did not read as it
// was listed (an unpaired surrogate or bytes that are not UTF-8), or a place `names` refuses.
// Places the snapshot never reads and push never sends (".git",
// ".venv", "__pycache__", ".quorvane", "*.pyc") are left out without a word: a listed hook or
// bytecode file there could run code on the user's next git command or import.
struct PlacedDownloads {
  std::vector<Download> downloads;
  std::vector<Refusal> refused;
};
PlacedDownloads placedDownloads(const std::string& root, const Category& category,
                                const std::vector<api::StoredObject>& listed, LocalNames& names);

// The directory of the local key `localRel` below `root`, made where missing, each element
// opened without following a link. Fails with "mkdir PATH: reason".
support::Result<support::OpenDir> placeDirectory(const std::string& root,
                                                 const std::string& localRel);

}  // namespace quorvane::sync
