#include "api/storage.hpp"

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

support::Result<std::vector<StoredObject>> decodeListing(std::string_view body) {
  auto doc = support::parseFirstJsonValue(body);
  if (!doc) return std::unexpected(doc.error());
  std::vector<StoredObject> items;
  support::RecordDecoder list;
  list.records("items", items, "storedObject", [](support::RecordDecoder& d, StoredObject& o) {
    d.field("id", o.ID).field("fileName", o.FileName);
  });
  if (auto r = list.decode(*doc); !r) return std::unexpected(r.error());
  return items;
}

}  // namespace

support::Result<std::vector<StoredObject>> listObjects(ApiClient& client, std::string_view prefix) {
  auto req = client.newRequest("GET", "/storage/list", {{"prefix", {std::string(prefix)}}});
  if (!req) return std::unexpected(req.error());
  auto resp = client.doRequest(*req);
  if (!resp) return std::unexpected(resp.error());
  return decodeListing(resp->body);
}

support::Result<std::vector<StoredObject>> listPycodeObjects(ApiClient& client) {
  return listObjects(client, kPycodesPrefix);
}

support::Result<std::vector<StoredObject>> listProcObjects(ApiClient& client) {
  return listObjects(client, kProcsPrefix);
}

support::Result<std::vector<StoredObject>> listPipelineObjects(ApiClient& client) {
  return listObjects(client, kPipelinesPrefix);
}

support::Result<std::string> downloadByFileName(ApiClient& client, std::string_view remoteName) {
  auto req =
      client.newRequest("GET", "/storage/download", {{"filename", {std::string(remoteName)}}});
  if (!req) return std::unexpected(req.error());
  auto resp = client.doRequest(*req);
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->body);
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

support::Result<void> uploadFile(ApiClient& client, std::string_view remoteName,
                                 const std::string& localPath) {
  // The content is read once and handed on as its own body piece, so the upload holds the
  // file in memory only once.
  auto content = support::readFile(localPath);
  if (!content) return std::unexpected(content.error());
  auto boundary = support::randomHex(30);
  if (!boundary) return std::unexpected(boundary.error());
  auto req = client.newRequest("POST", "/storage/upload", {},
                               multipartUploadBody(*boundary, support::baseName(localPath),
                                                   std::move(*content), remoteName));
  if (!req) return std::unexpected(req.error());
  req->http.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + *boundary);
  auto resp = client.doRequest(*req);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

support::Result<void> deleteFile(ApiClient& client, std::string_view remoteName) {
  auto req =
      client.newRequest("POST", "/storage/delete", {{"filename", {std::string(remoteName)}}});
  if (!req) return std::unexpected(req.error());
  auto resp = client.doRequest(*req);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

}  // namespace quorvane::api
