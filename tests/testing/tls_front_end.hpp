#pragma once

#include <sys/types.h>

#include <string>

namespace quorvane::testing {

// Makes a self-signed certificate for the address 127.0.0.1 (subject alternative name
// IP:127.0.0.1) with `openssl req -x509`: "DIR/cert.pem" and its private key "DIR/key.pem".
// Throws std::runtime_error when openssl fails.
void makeSelfSignedCertificate(const std::string& dir);

// nghttpx on a free loopback port in front of a plain HTTP backend on 127.0.0.1: TLS with the
// self-signed certificate in `dir` (made when missing), HTTP/2 and HTTP/1.1 offered by ALPN,
// HTTP/1.1 to the backend. Its error log goes to "DIR/nghttpx.log". Started in the constructor
// (which returns once it accepts connections), stopped in the destructor. Throws
// std::runtime_error when it cannot be started.
class TlsFrontEnd {
 public:
  TlsFrontEnd(int backendPort, std::string dir);
  ~TlsFrontEnd();
  TlsFrontEnd(const TlsFrontEnd&) = delete;
  TlsFrontEnd& operator=(const TlsFrontEnd&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT".
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The certificate to trust, e.g. through SSL_CERT_FILE.
  std::string certFile() const { return dir_ + "/cert.pem"; }

 private:
  bool start(int backendPort);
  void end();

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvane::testing
