/*
 * Runs TLS 1.3 with one cipher suite over a socket and presents the session as a Connection. The
 * two context functions add certificates to a context from a common helper, and tlsAccept and
 * tlsConnect share one handshake that differs by role. Setup failures are described in `error`,
 * while reads and writes report through their return values. OpenSSL's error queue belongs to the
 * thread, so it is emptied after failed calls to keep old entries from confusing a later
 * SSL_get_error.
 */
#include "tls_connection.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>

namespace kestrel::bench {
namespace {

// Reports the oldest queued error and discards the rest. An empty queue gives code 0, and then
// `what` stands alone.
std::string sslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

SslContext tls13Aes128(const SSL_METHOD* method, std::string& error) {
  SslContext ctx(SSL_CTX_new(method));
  // The minimum version matters to the cipher choice too: SSL_CTX_set_ciphersuites governs TLS 1.3
  // only, and older versions have their own list.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256") != 1) {
    error = sslError("TLS context");
    return nullptr;
  }
  return ctx;
}

std::unique_ptr<TlsConnection> handshake(SSL_CTX* ctx, UniqueFd fd, bool server,
                                         std::string& error) {
  SslHandle ssl(SSL_new(ctx));
  // SSL_set_fd does not take over the socket; `fd` still owns it and moves into the connection
  // along with the session.
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    error = sslError("TLS session");
    return nullptr;
  }
  // The expected address must be set before the handshake, because the certificate is verified
  // during it.
  if (!server) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  }
  if ((server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get())) != 1) {
    error = sslError("TLS handshake");
    return nullptr;
  }
  return std::make_unique<TlsConnection>(std::move(fd), std::move(ssl));
}

}  // namespace

SslContext serverContext(const std::string& certFile, const std::string& keyFile,
                         std::string& error) {
  auto ctx = tls13Aes128(TLS_server_method(), error);
  if (!ctx) return nullptr;
  // The certificate is loaded first so that OpenSSL can reject a private key that does not match
  // it.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = sslError("server certificate");
    return nullptr;
  }
  return ctx;
}

SslContext clientContext(const std::string& caFile, std::string& error) {
  auto ctx = tls13Aes128(TLS_client_method(), error);
  if (!ctx) return nullptr;
  if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    error = sslError("CA file");
    return nullptr;
  }
  // Without SSL_VERIFY_PEER a client finishes the handshake even when verification fails, so
  // neither the CA nor the address would count.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// The session is used while the socket is still open: ssl_ is declared after fd_ and is therefore
// freed before it.
TlsConnection::~TlsConnection() {
  // close_notify only; the peer's answer is not awaited.
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

long TlsConnection::readSome(void* data, std::size_t n) {
  int got = SSL_read(ssl_.get(), data, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
  if (got > 0) return got;
  // SSL_get_error looks at the error queue, so it has to run before the queue is cleared.
  const int reason = SSL_get_error(ssl_.get(), got);
  ERR_clear_error();
  // Only a close_notify counts as a regular end (0); a connection that breaks off without one
  // gives -1.
  return reason == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool TlsConnection::writeAll(const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // Without SSL_MODE_ENABLE_PARTIAL_WRITE a write succeeds whole or fails.
    int part = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
    // Parts of at most 1 GiB fit in an int, so 3 GiB takes three writes.
    if (SSL_write(ssl_.get(), p, part) != part) {
      ERR_clear_error();
      return false;
    }
    p += part;
    n -= static_cast<std::size_t>(part);
  }
  return true;
}

std::unique_ptr<TlsConnection> tlsAccept(SSL_CTX* ctx, UniqueFd fd, std::string& error) {
  return handshake(ctx, std::move(fd), true, error);
}

std::unique_ptr<TlsConnection> tlsConnect(SSL_CTX* ctx, UniqueFd fd, std::string& error) {
  return handshake(ctx, std::move(fd), false, error);
}

}  // namespace kestrel::bench
