// The reference TLS pair: TLS 1.3 with AES-128-GCM only, OpenSSL straight on
// a blocking socket, as a plain TLS tunnel end would use it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "connection.hpp"

namespace kestrel::bench {

struct SslContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslHandle = std::unique_ptr<SSL, SslFree>;

SslContext serverContext(const std::string& certFile, const std::string& keyFile,
                         std::string& error);
// Trusts only caFile, and checks that the server's certificate names 127.0.0.1.
SslContext clientContext(const std::string& caFile, std::string& error);

class TlsConnection : public Connection {
 public:
  TlsConnection(UniqueFd fd, SslHandle ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}
  ~TlsConnection() override;
  long readSome(void* data, std::size_t n) override;
  bool writeAll(const void* data, std::size_t n) override;
  int fd() const override { return fd_.get(); }

 private:
  UniqueFd fd_;
  SslHandle ssl_;
};

// The handshake on an accepted or connected socket; nullptr with `error` set.
std::unique_ptr<TlsConnection> tlsAccept(SSL_CTX* ctx, UniqueFd fd, std::string& error);
std::unique_ptr<TlsConnection> tlsConnect(SSL_CTX* ctx, UniqueFd fd, std::string& error);

}  // namespace kestrel::bench
