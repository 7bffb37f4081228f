#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "support/error.hpp"

namespace quorvane::api {

// One entry of a storage listing.
struct StoredObject {
  std::string ID;        // "id": the platform's identifier, unused by the commands
  std::string FileName;  // "fileName": the full remote name, beginning with "/"
  // The listed name held an unpaired surrogate escape or bytes that are not UTF-8, which read
  // as U+FFFD: `FileName` is then not the stored file's name, and no request can name it.
  bool FileNameReplaced = false;
};

// Remote prefixes of the three synchronised categories.
inline constexpr std::string_view kPycodesPrefix = "/models/pycodes/";
inline constexpr std::string_view kProcsPrefix = "/models/procs/";
inline constexpr std::string_view kPipelinesPrefix = "/models/pipelines/";
// Where the scenarios lie, each as "NAME.scen.m"; read by `run` and listed, never synchronised.
inline constexpr std::string_view kScenariosPrefix = "/models/scenarios/";
inline constexpr std::string_view kScenarioSuffix = ".scen.m";

// Limits of a listing answer, far above what a real workspace lists: the bytes of its body
// and the number of its entries.
inline constexpr std::uint64_t kMaxListingBytes = 256 << 20;
inline constexpr std::size_t kMaxListingEntries = 1'000'000;

// Lists the stored files under `prefix` (GET /storage/list?prefix=...), in the order of the
// answer, unfiltered. A missing or null "items" gives an empty list. Fails with the client's
// or the JSON decoder's error, and with "listing PREFIX larger than N bytes" or "listing PREFIX
// holds more than N entries" past the limits above.
support::Result<std::vector<StoredObject>> listObjects(ApiClient& client, std::string_view prefix);

// A listing asked for now and read later: its request runs beside the client's other requests
// (over HTTP/2 on the same connection), and its body is kept as it arrives until it is read.
// Dropped unread, its request is cut off.
class PendingListing {
 public:
  // Sends the listing request of `prefix`; fails only when the request cannot be built.
  static support::Result<PendingListing> start(ApiClient& client, std::string_view prefix);
  PendingListing(PendingListing&&) noexcept;
  PendingListing& operator=(PendingListing&&) noexcept;
  ~PendingListing();

  // Waits for the answer and decodes it, as listObjects does; once.
  support::Result<std::vector<StoredObject>> read();

 private:
  struct State;
  explicit PendingListing(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The bytes of the stored file `remoteName` (GET /storage/download?filename=...), unchanged.
support::Result<std::string> downloadByFileName(ApiClient& client, std::string_view remoteName);

// The download request of `remoteName`, its body going to `sink` (nullptr: into the response),
// retried on transient failures. With `ifNoneMatch` (an entity tag the platform sent with an
// earlier download) it asks only for a content other than that one: the answer is then a 304
// with no body when the stored file is unchanged since. A tag that may not stand in a header
// is not sent.
support::Result<ApiRequest> downloadRequest(ApiClient& client, std::string_view remoteName,
                                            net::BodySink* sink, std::string_view ifNoneMatch = {});

// The upload request of the local file `localPath` as `remoteName` (POST /storage/upload,
// multipart/form-data with the fields "file" and "filename"), retried on transient failures.
// The file is opened and measured here, so an open failure comes before any request; its
// content streams from disk while it is sent, and a change of its size fails the upload.
// Its `http.sentDigest` tells the hash of the file bytes that the answered attempt sent.
support::Result<ApiRequest> uploadRequest(ApiClient& client, std::string_view remoteName,
                                          const std::string& localPath);

// The deletion request of `remoteName`, retried on transient failures.
support::Result<ApiRequest> deleteRequest(ApiClient& client, std::string_view remoteName);

// Uploads the local file `localPath` as `remoteName` with uploadRequest().
support::Result<void> uploadFile(ApiClient& client, std::string_view remoteName,
                                 const std::string& localPath);

// Deletes the stored file `remoteName` (POST /storage/delete?filename=..., empty body).
support::Result<void> deleteFile(ApiClient& client, std::string_view remoteName);

// The multipart/form-data body of an upload as the pieces sent in order: the head up to the
// file's content, the content, and the tail with the "filename" field. Exposed for tests.
std::vector<std::string> multipartUploadBody(std::string_view boundary, std::string_view fileName,
                                             std::string content, std::string_view remoteName);

}  // namespace quorvane::api
