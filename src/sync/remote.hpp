#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/storage.hpp"
#include "config/config.hpp"
#include "net/http.hpp"
#include "support/context.hpp"
#include "support/crypto.hpp"
#include "support/flush.hpp"
#include "support/fs.hpp"
#include "sync/layout.hpp"

namespace quorvane::sync {

// Requests a command keeps in flight when QUORVANE_TRANSFERS is not set. Over HTTP/2 they are
// streams of one connection; over HTTP/1.1 each needs a connection of its own, and without
// QUORVANE_TRANSFERS at most kDefaultConnections are opened (the other requests wait for one).
inline constexpr int kDefaultTransfers = 32;
inline constexpr int kDefaultConnections = 16;
inline constexpr int kMaxTransfers = 64;

// The number of requests init, pull and push keep in flight: QUORVANE_TRANSFERS from the
// context's environment, 1 to 64, default 32. Any other value fails with a message naming it.
support::Result<int> transferCount(const support::Context& ctx);

// How init and pull make the files they write durable: QUORVANE_FLUSH=each asks for one flush
// per file; otherwise what suits the file system of `dir` (support::flushModeFor). Any other
// value of QUORVANE_FLUSH fails with a message naming it.
support::Result<support::FlushMode> flushModeOf(const support::Context& ctx,
                                                const std::string& dir);

// The HTTP options of a platform client of a command: the time limits, sleeps, interrupt and
// request trace of `ctx`, allowed `transfers` connections at once.
net::HttpOptions clientOptions(const support::Context& ctx, int transfers = 1);

// The platform client of a command, with the time limits, environment, sleeps and interrupt
// of `ctx`, allowed `transfers` connections at once.
support::Result<api::ApiClient> makeClient(const support::Context& ctx, const config::Config& cfg,
                                           const std::string& workspaceID, int transfers = 1);

// The storage listing of one category.
support::Result<std::vector<api::StoredObject>> listCategory(api::ApiClient& client,
                                                             const Category& category);

// A download's body on its way to `target`: a support::AtomicFile in the target's directory
// (in `fallbackDir` while that directory does not exist yet), hashed as it arrives. The
// temporary file is removed unless it is placed.
class DownloadFile final : public net::BodySink {
 public:
  static support::Result<std::unique_ptr<DownloadFile>> create(const std::string& target,
                                                               const std::string& fallbackDir);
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
  // Renames the file over `target` (whose directory must exist by now), flushed or not.
  support::Result<void> place();
  // As place(), but never replaces an entry at `target`: false, with the download kept for
  // another try, when something took that place.
  support::Result<bool> placeIfFree();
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
  std::string fileName;  // the remote name
  LocalPlacement place;
  std::string localPath;
  std::unique_ptr<DownloadFile> file;
};

// The listed files of `category` that have a local place below `root`. Places the snapshot
// never reads and push never sends (".git", ".venv", "__pycache__", ".quorvane", "*.pyc") are
// left out without a word: a listed hook or bytecode file there could run code on the user's
// next git command or import.
std::vector<Download> placedDownloads(const std::string& root, const Category& category,
                                      const std::vector<api::StoredObject>& listed);

// Where downloads wait whose directory does not exist yet: the metadata directory, or the root
// itself when there is none.
std::string downloadWaitingDir(const std::string& root);

// What runInOrder does with entry i.
struct OrderedSteps {
  // Builds the request of entry `i`; `head` is true when every entry before it has been
  // finished. A failure here counts as the entry's failure, and nothing after it starts.
  std::function<support::Result<api::ApiRequest>(std::size_t i, bool head)> begin;
  // Optional: called as soon as the answer of entry `i` arrives, in any order, with whether
  // it succeeded; lets slow local work (flushing a download) overlap the entries before it.
  std::function<void(std::size_t i, bool ok)> arrived;
  // Handles the answer of entry `i`, called in entry order; an error ends the run.
  std::function<support::Result<void>(std::size_t i, support::Result<net::HttpResponse>)> finish;
  // Called for an entry whose request ended after the run had stopped, with whether it
  // succeeded; nothing may be printed for it.
  std::function<void(std::size_t i, bool ok)> late;
};

// Sends the requests of `count` entries with up to `width` in flight, started in entry order,
// and finishes each in entry order as soon as it and every entry before it have arrived. The
// first failure in entry order ends the run: no new request starts, the requests in flight
// are waited for (and handed to `late`), and that failure is returned. Once `ctx` is
// interrupted no new request starts, the ones in flight are cut off (the client's interrupt),
// and the run fails.
support::Result<void> runInOrder(const support::Context& ctx, api::ApiClient& client,
                                 std::size_t count, int width, const OrderedSteps& steps);

// The error a command returns when an interrupt stopped it.
support::Error interruptedError(const support::Context& ctx);

}  // namespace quorvane::sync
