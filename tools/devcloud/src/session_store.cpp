// One stored session per device: who holds which session, and the store's
// callbacks that keep it so.
#include "session_store.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>

#include "link/openssl.hpp"

namespace kestrel::devcloud {
namespace {

using DeviceKey = std::array<unsigned char, 32>;  // SHA-256 of the client certificate

// The newest session of each device, each holding a reference.
struct NewestSessions {
  std::mutex mutex;
  std::map<DeviceKey, SSL_SESSION*> byDevice;
  ~NewestSessions() {
    for (auto& entry : byDevice) SSL_SESSION_free(entry.second);
  }
};

void freeNewestSessions(void*, void* sessions, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<NewestSessions*>(sessions);
}

// Made once; OpenSSL hands out the index and it never changes.
int newestSessionsIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeNewestSessions);
  return index;
}

NewestSessions* newestSessionsOf(SSL_CTX* ctx) {
  return static_cast<NewestSessions*>(SSL_CTX_get_ex_data(ctx, newestSessionsIndex()));
}

std::optional<DeviceKey> deviceOf(const SSL_SESSION* session) {
  X509* cert = SSL_SESSION_get0_peer(const_cast<SSL_SESSION*>(session));
  if (cert == nullptr) return std::nullopt;
  DeviceKey key{};
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), key.data(), &length) != 1 || length != key.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return key;
}

// Called once a new session is in the store.
int sessionStored(SSL* ssl, SSL_SESSION* session) {
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  NewestSessions* newest = newestSessionsOf(ctx);
  auto device = deviceOf(session);
  if (newest == nullptr || !device) {
    SSL_CTX_remove_session(ctx, session);
    return 0;  // the connection keeps its own reference
  }
  SSL_SESSION* previous = nullptr;
  SSL_SESSION_up_ref(session);
  {
    std::lock_guard lock(newest->mutex);
    SSL_SESSION*& slot = newest->byDevice[*device];
    previous = slot;
    slot = session;
  }
  // Outside the lock: removing calls sessionRemoved, which takes it.
  if (previous != nullptr) {
    SSL_CTX_remove_session(ctx, previous);
    SSL_SESSION_free(previous);
  }
  return 0;
}

// Called when the store lets a session go (its bound, its timeout, a
// removal), sometimes with the store's own lock held: nothing here calls
// back into the store.
void sessionRemoved(SSL_CTX* ctx, SSL_SESSION* session) {
  NewestSessions* newest = newestSessionsOf(ctx);
  auto device = deviceOf(session);
  if (newest == nullptr || !device) return;
  SSL_SESSION* released = nullptr;
  {
    std::lock_guard lock(newest->mutex);
    auto it = newest->byDevice.find(*device);
    if (it != newest->byDevice.end() && it->second == session) {
      released = it->second;
      newest->byDevice.erase(it);
    }
  }
  SSL_SESSION_free(released);
}

}  // namespace

link::Error keepOneSessionPerDevice(SSL_CTX* ctx) {
  auto* newest = new NewestSessions();
  if (SSL_CTX_set_ex_data(ctx, newestSessionsIndex(), newest) != 1) {
    delete newest;
    return link::ossl::LastError("session store");
  }
  SSL_CTX_sess_set_new_cb(ctx, sessionStored);
  SSL_CTX_sess_set_remove_cb(ctx, sessionRemoved);
  return {};
}

}  // namespace kestrel::devcloud
