// TLS client settings: the trust pool from the CA bundle, the key-pair rule
// for the device certificate, and per-stream server name checks.
#include "link/tls.hpp"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <mutex>
#include <utility>

#include "link/files.hpp"
#include "link/pem.hpp"

namespace kestrel::link {
namespace {

ossl::Cert parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) ERR_clear_error();
  return cert;
}

// A private key in one of the DER structures a key file may hold.
ossl::Pkey decodePrivateKey(const std::string& der, const char* structure, const char* keyType) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, ossl::Deleter<OSSL_DECODER_CTX_free>> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr));
  if (!dctx) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1) return nullptr;
  return ossl::Pkey(key);
}

bool isPrivateKeyType(std::string_view type) {
  constexpr std::string_view suffix = " PRIVATE KEY";
  return type == "PRIVATE KEY" ||
         (type.size() > suffix.size() && type.substr(type.size() - suffix.size()) == suffix);
}

}  // namespace

Result<KeyPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certText = ReadFile(certFile);
  if (!certText) return certText.error();
  std::vector<std::string> certBlocks;
  for (auto& block : DecodePemBlocks(*certText)) {
    if (block.Type == "CERTIFICATE") certBlocks.push_back(std::move(block.Bytes));
  }
  if (certBlocks.empty()) return Error::plain("no certificate in " + certFile);

  auto keyText = ReadFile(keyFile);
  if (!keyText) return keyText.error();
  const std::string* keyDer = nullptr;
  auto keyBlocks = DecodePemBlocks(*keyText);
  for (const auto& block : keyBlocks) {
    if (isPrivateKeyType(block.Type)) {
      keyDer = &block.Bytes;
      break;
    }
  }
  if (keyDer == nullptr) return Error::plain("no private key in " + keyFile);

  KeyPair pair;
  // PKCS #8 of any algorithm, then PKCS #1 (RSA), then SEC 1 (EC).
  const std::pair<const char*, const char*> forms[] = {
      {"PrivateKeyInfo", nullptr}, {"type-specific", "RSA"}, {"type-specific", "EC"}};
  for (auto [structure, keyType] : forms) {
    pair.Key = decodePrivateKey(*keyDer, structure, keyType);
    if (pair.Key) break;
  }
  ERR_clear_error();
  if (!pair.Key) return Error::plain("cannot parse private key in " + keyFile);

  for (std::size_t i = 0; i < certBlocks.size(); ++i) {
    auto cert = parseCertificate(certBlocks[i]);
    if (!cert && i == 0) return Error::plain("cannot parse certificate in " + certFile);
    // A chain certificate we cannot parse cannot be presented; the server
    // judges the chain, so it is left out rather than refused here.
    if (cert) pair.Chain.push_back(std::move(cert));
  }
  EVP_PKEY* leafKey = X509_get0_pubkey(pair.Chain.front().get());
  if (leafKey == nullptr || EVP_PKEY_eq(leafKey, pair.Key.get()) != 1) {
    ERR_clear_error();
    return Error::plain("private key does not match public key in certificate");
  }
  return pair;
}

namespace {

// The latest session the cloud handed out on connections made with one TLS
// configuration, so that its next connections can resume it. It lives with
// the configuration: a new one (a changed CA bundle or device certificate)
// starts with none.
struct SessionCache {
  std::mutex mutex;
  SSL_SESSION* latest = nullptr;
  bool refused = false;  // the cloud failed a handshake that offered a session
  ~SessionCache() { SSL_SESSION_free(latest); }
};

void freeSessionCache(void*, void* cache, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionCache*>(cache);
}

// Made once; OpenSSL hands out the index and it never changes.
int sessionCacheIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessionCache);
  return index;
}

SessionCache* sessionCacheOf(SSL_CTX* settings) {
  return static_cast<SessionCache*>(SSL_CTX_get_ex_data(settings, sessionCacheIndex()));
}

SessionCache* sessionCacheOf(SSL* ssl) { return sessionCacheOf(SSL_get_SSL_CTX(ssl)); }

// Keeps a copy, not the connection's own session: OpenSSL marks a
// connection's session as not resumable when the connection is freed
// without having sent close_notify, as every relay cut off by its peer is,
// and a marked session is silently left out of the next hello (a full
// handshake each time).
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  SessionCache* cache = sessionCacheOf(ssl);
  if (cache == nullptr) return 0;
  SSL_SESSION* copy = SSL_SESSION_dup(session);
  if (copy == nullptr) return 0;
  std::lock_guard lock(cache->mutex);
  if (cache->refused) {
    SSL_SESSION_free(copy);
    return 0;
  }
  SSL_SESSION_free(cache->latest);
  cache->latest = copy;
  return 0;  // the connection keeps its own reference
}

}  // namespace

bool ResumeSession(SSL* ssl) {
  SessionCache* cache = sessionCacheOf(ssl);
  if (cache == nullptr) return false;
  std::lock_guard lock(cache->mutex);
  if (cache->refused || cache->latest == nullptr) return false;
  return SSL_set_session(ssl, cache->latest) == 1;
}

void ForgetSessions(SSL_CTX* settings) {
  SessionCache* cache = sessionCacheOf(settings);
  if (cache == nullptr) return;
  std::lock_guard lock(cache->mutex);
  cache->refused = true;
  SSL_SESSION_free(cache->latest);
  cache->latest = nullptr;
}

Result<std::shared_ptr<boost::asio::ssl::context>> TLS(const std::string& caFile,
                                                       const std::string& certFile,
                                                       const std::string& keyFile) {
  auto bundle = ReadFile(caFile);
  if (!bundle) return bundle.error();

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // A fresh context's store is empty; the system roots are only ever added on request.
  X509_STORE* pool = SSL_CTX_get_cert_store(native);
  int added = 0;
  for (const auto& block : DecodePemBlocks(*bundle)) {
    if (block.Type != "CERTIFICATE" || !block.Headers.empty()) continue;
    auto cert = parseCertificate(block.Bytes);
    if (!cert) continue;
    if (X509_STORE_add_cert(pool, cert.get()) != 1) return ossl::LastError("add CA certificate");
    ++added;
  }
  if (added == 0) return Error::plain("invalid CA");

  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
    return ossl::LastError("TLS minimum version");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);

  // Sessions are kept by the configuration itself, never in OpenSSL's
  // internal store, and only for ResumeSession to offer.
  auto* cache = new SessionCache();
  if (SSL_CTX_set_ex_data(native, sessionCacheIndex(), cache) != 1) {
    delete cache;
    return ossl::LastError("session cache");
  }
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, keepNewSession);

  if (!certFile.empty()) {
    auto pair = LoadKeyPair(certFile, keyFile);
    if (!pair) return pair.error();
    if (SSL_CTX_use_certificate(native, pair->Chain.front().get()) != 1) {
      return ossl::LastError("client certificate");
    }
    if (SSL_CTX_use_PrivateKey(native, pair->Key.get()) != 1) {
      return ossl::LastError("client key");
    }
    for (std::size_t i = 1; i < pair->Chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(native, pair->Chain[i].get()) != 1) {
        return ossl::LastError("client certificate chain");
      }
    }
  }
  return ctx;
}

Error PrepareClientStream(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return ossl::LastError("TLS server address");
    }
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return ossl::LastError("TLS server name");
  if (SSL_set1_host(ssl, host.c_str()) != 1) return ossl::LastError("TLS server name");
  return {};
}

}  // namespace kestrel::link
