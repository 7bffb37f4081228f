#include "api/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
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
  TRY_ASSIGN(auto doc, support::parseFirstJsonValue(body));
  std::vector<StoredObject> items;
  support::RecordDecoder list;
  list.records("items", items, "storedObject", [](support::RecordDecoder& d, StoredObject& o) {
    d.field("id", o.ID).field("fileName", o.FileName);
  });
  TRY(list.decode(doc));
  return items;
}

}  // namespace

support::Result<std::vector<StoredObject>> listObjects(ApiClient& client, std::string_view prefix) {
  TRY_ASSIGN(auto req,
             client.newRequest("GET", "/storage/list", {{"prefix", {std::string(prefix)}}}));
  req.http.retries = kStorageRetries;
  TRY_ASSIGN(auto resp, client.doRequest(req));
  return decodeListing(resp.body);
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

support::Result<ApiRequest> downloadRequest(ApiClient& client, std::string_view remoteName,
                                            net::BodySink* sink) {
  TRY_ASSIGN(auto req, client.newRequest("GET", "/storage/download",
                                         {{"filename", {std::string(remoteName)}}}));
  req.http.sink = sink;
  req.http.retries = kStorageRetries;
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
  if (localPath.find('\0') != std::string::npos) {
    return std::unexpected(support::Error::system("open", localPath, EINVAL));
  }
  int raw = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(support::Error::system("open", localPath, errno));
  auto fd = std::shared_ptr<const int>(new int(raw), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(raw, &st) != 0)
    return std::unexpected(support::Error::system("stat", localPath, errno));
  if (S_ISDIR(st.st_mode))
    return std::unexpected(support::Error::system("read", localPath, EISDIR));
  TRY_ASSIGN(auto boundary, support::randomHex(30));
  auto pieces = multipartUploadBody(boundary, support::baseName(localPath), "", remoteName);
  std::vector<net::BodyPiece> body;
  body.emplace_back(std::move(pieces[0]));
  body.push_back(
      net::BodyPiece::file(std::move(fd), localPath, static_cast<std::uint64_t>(st.st_size)));
  body.emplace_back(std::move(pieces[2]));
  TRY_ASSIGN(auto req, client.newRequest("POST", "/storage/upload", {}, std::move(body)));
  req.http.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.http.retries = kStorageRetries;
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
  req.http.retries = kStorageRetries;
  return req;
}

support::Result<void> deleteFile(ApiClient& client, std::string_view remoteName) {
  TRY_ASSIGN(auto req, deleteRequest(client, remoteName));
  TRY(client.doRequest(req));
  return {};
}

}  // namespace quorvane::api
