#include "api/storage.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "support/crypto.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quorvane::api {

namespace {

// A name inside a Content-Disposition value: backslash and double quote get a backslash.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Decodes a listing from its parse events as the record rules decode {"items": [...]} into
// a list of StoredObject (keys matched exactly or else without regard to case, null leaves a
// field alone, a later "items" replaces an earlier one), keeping only the entries' two
// strings instead of the document. The first decoding failure is kept and reported once the
// document turned out well formed, as a decoder of the whole document would.
class ListingReader final : public support::JsonEvents {
 public:
  ListingReader(std::vector<StoredObject>& items, std::string_view prefix)
      : items_(items), prefix_(prefix) {}

  void scalar(support::JsonValue&& v) override {
    if (failure_) return;
    switch (place()) {
      case Place::Root:
        if (!v.isNull()) notARecord(support::jsonKindName(v));
        break;
      case Place::Items:
        if (v.isNull()) {
          addEntry();
        } else {
          notARecord(support::jsonKindName(v));
        }
        break;
      case Place::ItemsField:
        if (!v.isNull()) wrongField(support::jsonKindName(v), "items", "[]storedObject");
        break;
      case Place::EntryField:
        if (v.isString() && field_ == Field::Id) {
          items_.back().ID = std::move(v.str);
        } else if (v.isString()) {
          items_.back().FileName = std::move(v.str);
          items_.back().FileNameReplaced = v.replaced;
        } else if (!v.isNull()) {
          wrongField(support::jsonKindName(v), field_ == Field::Id ? "id" : "fileName", "string");
        }
        break;
      case Place::Ignored:
        break;
    }
  }
  void startObject() override { open(Container::Object); }
  void startArray() override { open(Container::Array); }
  void key(std::string& key) override {
    if (failure_ || frames_.empty()) return;
    Frame f = frames_.back();
    field_ = Field::None;
    if (f == Frame::Root) {
      if (matches(key, "items")) field_ = Field::Items;
    } else if (f == Frame::Entry) {
      if (key == "id" || key == "fileName") {
        field_ = key == "id" ? Field::Id : Field::FileName;
      } else if (matches(key, "id")) {
        field_ = Field::Id;
      } else if (matches(key, "fileName")) {
        field_ = Field::FileName;
      }
    }
  }
  void endObject() override { close(); }
  void endArray() override { close(); }

  // The first decoding failure, if any.
  const std::optional<support::Error>& failure() const { return failure_; }

 private:
  enum class Frame { Root, Items, Entry, Other };
  enum class Container { Object, Array };
  enum class Field { None, Items, Id, FileName };
  enum class Place { Root, ItemsField, Items, EntryField, Ignored };

  static bool matches(const std::string& key, std::string_view field) {
    return key == field || support::foldRecordKey(key) == support::foldRecordKey(field);
  }

  // Where the value now starting goes.
  Place place() const {
    if (frames_.empty()) return Place::Root;
    switch (frames_.back()) {
      case Frame::Root:
        return field_ == Field::Items ? Place::ItemsField : Place::Ignored;
      case Frame::Items:
        return Place::Items;
      case Frame::Entry:
        return field_ == Field::Id || field_ == Field::FileName ? Place::EntryField
                                                                : Place::Ignored;
      case Frame::Other:
        return Place::Ignored;
    }
    return Place::Ignored;
  }

  void open(Container kind) {
    if (failure_) return;
    const char* kindName = kind == Container::Object ? "object" : "array";
    Frame frame = Frame::Other;
    switch (place()) {
      case Place::Root:
        if (kind == Container::Object) {
          frame = Frame::Root;
        } else {
          notARecord(kindName);
        }
        break;
      case Place::ItemsField:
        if (kind == Container::Array) {
          items_.clear();  // a later "items" replaces an earlier one
          frame = Frame::Items;
        } else {
          wrongField(kindName, "items", "[]storedObject");
        }
        break;
      case Place::Items:
        if (kind == Container::Object) {
          addEntry();
          frame = Frame::Entry;
        } else {
          notARecord(kindName);
        }
        break;
      case Place::EntryField:
        wrongField(kindName, field_ == Field::Id ? "id" : "fileName", "string");
        break;
      case Place::Ignored:
        break;
    }
    frames_.push_back(frame);
    field_ = Field::None;
  }

  void close() {
    if (failure_ || frames_.empty()) return;
    frames_.pop_back();
    field_ = Field::None;
  }

  void addEntry() {
    if (items_.size() >= kMaxListingEntries) {
      failure_ = support::Error("listing " + std::string(prefix_) + " holds more than " +
                                std::to_string(kMaxListingEntries) + " entries");
      return;
    }
    items_.emplace_back();
  }

  void notARecord(std::string_view kind) {
    failure_ = support::Error("json: cannot decode " + std::string(kind) + " into a record");
  }
  void wrongField(std::string_view kind, std::string_view key, std::string_view wanted) {
    failure_ = support::Error("json: cannot decode " + std::string(kind) + " into field \"" +
                              std::string(key) + "\" of type " + std::string(wanted));
  }

  std::vector<StoredObject>& items_;
  std::string_view prefix_;
  std::vector<Frame> frames_;
  Field field_ = Field::None;
  std::optional<support::Error> failure_;
};

// The body of a listing on its way to the reader: the pieces that arrived and have not been
// read yet. Reading waits for the next piece by moving the client's requests forward, so the
// body is decoded while it arrives and never held whole.
class ListingBody final : public net::BodySink, public support::JsonSource {
 public:
  ListingBody(ApiClient& client, std::string_view prefix) : client_(client), prefix_(prefix) {}

  void setRequest(net::HttpClient::TransferId id) { id_ = id; }

  support::Result<void> restart() override {
    pending_.clear();
    restarted_ = true;
    size_ = 0;
    return {};
  }
  support::Result<void> write(std::string_view bytes) override {
    size_ += bytes.size();
    if (size_ > kMaxListingBytes) {
      return support::fail("listing " + std::string(prefix_) + " larger than " +
                           std::to_string(kMaxListingBytes) + " bytes");
    }
    pending_.append(bytes);
    return {};
  }

  std::string_view nextPiece() override {
    reading_.clear();
    while (pending_.empty() && !restarted_ && !result_) {
      result_ = client_.take(id_);
      if (!result_) client_.poll();
    }
    if (restarted_) return {};  // the reader starts again with the next attempt
    reading_.swap(pending_);
    return reading_;
  }

  // Waits for the end of the request, dropping what arrives; false when the request started
  // over meanwhile.
  bool drain() {
    while (!restarted_ && !result_) {
      pending_.clear();
      result_ = client_.take(id_);
      if (!result_) client_.poll();
    }
    pending_.clear();
    return !restarted_;
  }

  // Whether the request started over since the last call.
  bool takeRestart() { return std::exchange(restarted_, false); }
  // How the request ended; known once drain() returned true.
  support::Result<void> outcome() const {
    if (!result_) return support::fail("listing: the request has not ended");
    if (!*result_) return support::fail(result_->error());
    return {};
  }

 private:
  ApiClient& client_;
  std::string_view prefix_;
  net::HttpClient::TransferId id_ = 0;
  std::string pending_, reading_;
  std::uint64_t size_ = 0;
  bool restarted_ = false;
  std::optional<support::Result<net::HttpResponse>> result_;
};

}  // namespace

struct PendingListing::State {
  State(ApiClient& c, std::string_view p) : client(c), prefix(p), body(c, prefix) {}
  ApiClient& client;
  const std::string prefix;
  ListingBody body;
  net::HttpClient::TransferId id = 0;
  bool read = false;
};

PendingListing::PendingListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingListing::PendingListing(PendingListing&&) noexcept = default;
PendingListing& PendingListing::operator=(PendingListing&& o) noexcept {
  if (this != &o) {
    if (state_ && !state_->read) state_->client.abandon(state_->id);
    state_ = std::move(o.state_);
  }
  return *this;
}
PendingListing::~PendingListing() {
  if (state_ && !state_->read) state_->client.abandon(state_->id);
}

support::Result<PendingListing> PendingListing::start(ApiClient& client, std::string_view prefix) {
  TRY_ASSIGN(auto req,
             client.newRequest("GET", "/storage/list", {{"prefix", {std::string(prefix)}}}));
  req.http.retries = kStorageRetries;
  req.http.acceptCompressed = true;
  // Its reader takes it by its ID: requests run in the order they end pass it by.
  req.http.takenById = true;
  auto state = std::make_unique<State>(client, prefix);
  req.http.sink = &state->body;
  state->id = client.start(std::move(req));
  state->body.setRequest(state->id);
  return PendingListing(std::move(state));
}

support::Result<std::vector<StoredObject>> PendingListing::read() {
  if (!state_ || state_->read) return support::fail("listing: already read");
  state_->read = true;
  ListingBody& body = state_->body;
  // A failure of the request itself outranks what the reader made of its body; an attempt
  // that started over is read again from its beginning.
  std::vector<StoredObject> items;
  support::Result<void> parsed;
  std::optional<support::Error> failure;
  do {
    body.takeRestart();
    items.clear();
    ListingReader reader(items, state_->prefix);
    parsed = support::parseFirstJsonValueEvents(body, reader);
    failure = reader.failure();
  } while (body.takeRestart() || !body.drain());
  TRY(body.outcome());
  TRY(parsed);
  if (failure) return support::fail(*failure);
  return items;
}

support::Result<std::vector<StoredObject>> listObjects(ApiClient& client, std::string_view prefix) {
  TRY_ASSIGN(auto listing, PendingListing::start(client, prefix));
  return listing.read();
}

support::Result<ApiRequest> downloadRequest(ApiClient& client, std::string_view remoteName,
                                            net::BodySink* sink, std::string_view ifNoneMatch) {
  TRY_ASSIGN(auto req, client.newRequest("GET", "/storage/download",
                                         {{"filename", {std::string(remoteName)}}}));
  req.http.sink = sink;
  req.http.retries = kStorageRetries;
  if (!ifNoneMatch.empty() && net::isValidHeaderValue(ifNoneMatch)) {
    req.http.headers.emplace_back("If-None-Match", std::string(ifNoneMatch));
    req.conditional = true;
  }
  return req;
}

support::Result<std::string> downloadByFileName(ApiClient& client, std::string_view remoteName) {
  TRY_ASSIGN(auto req, downloadRequest(client, remoteName, nullptr));
  TRY_ASSIGN(auto resp, client.doRequest(req));
  return std::move(resp.body);
}

std::vector<std::string> multipartUploadBody(std::string_view boundary, std::string_view fileName,
                                             std::string content, std::string_view remoteName) {
  std::string b(boundary);
  std::string head =
      "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
      escapeQuotes(fileName) + "\"\r\n" + "Content-Type: application/octet-stream\r\n" + "\r\n";
  std::string tail = "\r\n--" + b + "\r\n" +
                     "Content-Disposition: form-data; name=\"filename\"\r\n" + "\r\n" +
                     std::string(remoteName) + "\r\n--" + b + "--\r\n";
  std::vector<std::string> pieces;
  pieces.reserve(3);
  pieces.push_back(std::move(head));
  pieces.push_back(std::move(content));
  pieces.push_back(std::move(tail));
  return pieces;
}

support::Result<ApiRequest> uploadRequest(ApiClient& client, std::string_view remoteName,
                                          const std::string& localPath) {
  // The file is opened and measured now, so that a file that cannot be read fails before any
  // request is sent; its content is read from disk while it is sent.
  // Never blocks: a fifo put in the file's place must not hold the push up at the open.
  support::FileVersion version;
  TRY_ASSIGN(support::Fd opened, support::openForReading(localPath, &version));
  auto fd = std::make_shared<const support::Fd>(std::move(opened));
  TRY_ASSIGN(auto boundary, support::randomHex(30));
  auto pieces = multipartUploadBody(boundary, support::baseName(localPath), "", remoteName);
  std::vector<net::BodyPiece> body;
  body.emplace_back(std::move(pieces[0]));
  body.push_back(
      net::BodyPiece::file(std::move(fd), localPath, static_cast<std::uint64_t>(version.size)));
  body.emplace_back(std::move(pieces[2]));
  TRY_ASSIGN(auto req, client.newRequest("POST", "/storage/upload", {}, std::move(body)));
  req.http.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  // Sending the same bytes under the same name again leaves the same file behind.
  req.http.retries = kStorageRetries;
  req.http.answerBody = net::AnswerBody::Discard;
  req.http.sentDigest = std::make_shared<net::SentDigest>();
  return req;
}

support::Result<void> uploadFile(ApiClient& client, std::string_view remoteName,
                                 const std::string& localPath) {
  TRY_ASSIGN(auto req, uploadRequest(client, remoteName, localPath));
  TRY(client.doRequest(req));
  return {};
}

support::Result<ApiRequest> deleteRequest(ApiClient& client, std::string_view remoteName) {
  TRY_ASSIGN(auto req, client.newRequest("POST", "/storage/delete",
                                         {{"filename", {std::string(remoteName)}}}));
  // Deleting a name twice leaves it gone as once: the platform answers success either way.
  req.http.retries = kStorageRetries;
  req.http.answerBody = net::AnswerBody::Discard;
  return req;
}

support::Result<void> deleteFile(ApiClient& client, std::string_view remoteName) {
  TRY_ASSIGN(auto req, deleteRequest(client, remoteName));
  TRY(client.doRequest(req));
  return {};
}

}  // namespace quorvane::api
