// The TLS stream's state and OpenSSL plumbing: a BIO that reads the socket
// directly and collects writes for one send, and the steps the composed
// operations of the header run.
#include "link/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "link/openssl.hpp"

namespace kestrel::link {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using Step = TlsStream::Step;

Step failed(error_code ec) { return Step{Step::Kind::failed, 0, ec}; }
Step done(std::size_t n) { return Step{Step::Kind::done, n, {}}; }
Step waitRead() { return Step{Step::Kind::waitRead, 0, {}}; }
Step waitWrite() { return Step{Step::Kind::waitWrite, 0, {}}; }

}  // namespace

struct TlsStream::Core {
  Core(net::ip::tcp::socket s, std::shared_ptr<net::ssl::context> c)
      : socket(std::move(s)), settings(std::move(c)) {}

  net::ip::tcp::socket socket;
  std::shared_ptr<net::ssl::context> settings;  // outlives ssl, which refers to it
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, &SSL_free};
  std::vector<unsigned char> out;  // ciphertext not yet sent
  static constexpr std::size_t keptOutput = 4096;
  std::size_t sent = 0;                 // of out
  std::vector<unsigned char> gathered;  // small pieces of the write being encrypted
  std::size_t readBudget = std::numeric_limits<std::size_t>::max();
  std::string prefix;  // the first bytes delivered under a read limit
  std::size_t prefixWanted = 0;
  int socketErrno = 0;  // the last failed socket call of the BIO, for the error
  // Operations waiting for the socket to take what out holds.
  std::shared_ptr<int> sendWaits = std::make_shared<int>(0);
  // A read that delivered bytes and then failed reports the failure next.
  error_code readError;

  // The socket's descriptor for OpenSSL, or -1 once it is closed: a closed
  // descriptor's number may already belong to another connection.
  int fd() { return socket.is_open() ? socket.native_handle() : -1; }

  error_code errorAfter(int sslResult) {
    int kind = SSL_get_error(ssl.get(), sslResult);
    unsigned long queued = ERR_peek_error();
    error_code ec;
    if (kind == SSL_ERROR_ZERO_RETURN) {
      ec = net::error::eof;
    } else if (kind == SSL_ERROR_SYSCALL && queued == 0) {
      ec = socketErrno != 0 ? error_code(socketErrno, boost::system::system_category())
                            : error_code(net::ssl::error::stream_truncated);
    } else if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
               ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ec = net::ssl::error::stream_truncated;
    } else if (queued != 0) {
      ec = error_code(static_cast<int>(queued), net::error::get_ssl_category());
    } else {
      ec = net::error::fault;
    }
    ERR_clear_error();
    return ec;
  }

  // Sends what out holds, as far as the socket takes it now.
  Step flush(std::size_t doneBytes) {
    while (sent < out.size()) {
      if (fd() < 0) return failed(net::error::bad_descriptor);
      ssize_t n = ::send(fd(), out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitWrite();
      return failed(error_code(n < 0 ? errno : EPIPE, boost::system::system_category()));
    }
    // A message's ciphertext is not kept between messages: a quiet
    // connection holds no buffer of its size.
    if (out.capacity() > keptOutput) {
      std::vector<unsigned char>().swap(out);
    } else {
      out.clear();
    }
    sent = 0;
    return done(doneBytes);
  }

  // Sends what reading produced, unless an operation waiting to send will.
  Step sendOwed() {
    if (sent == out.size() || *sendWaits > 0) return done(0);
    return flush(0);
  }
};

namespace {

TlsStream::Core* coreOf(BIO* bio) { return static_cast<TlsStream::Core*>(BIO_get_data(bio)); }

int bioRead(BIO* bio, char* into, int size) {
  BIO_clear_retry_flags(bio);
  auto* core = coreOf(bio);
  int fd = core->fd();
  if (fd < 0) {
    core->socketErrno = EBADF;
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(fd, into, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else {
      core->socketErrno = errno;
    }
    return -1;
  }
}

int bioWrite(BIO* bio, const char* from, int size) {
  BIO_clear_retry_flags(bio);
  auto& out = coreOf(bio)->out;
  out.insert(out.end(), from, from + size);
  return size;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Writes are sent by the stream itself; a flush asks nothing more.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once and never changed; OpenSSL keeps only a pointer to it.
const BIO_METHOD* streamBioMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrel stream");
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(net::ip::tcp::socket socket, std::shared_ptr<net::ssl::context> settings)
    : core_(std::make_unique<Core>(std::move(socket), std::move(settings))) {}

Result<TlsStream> NewTlsStream(net::ip::tcp::socket socket,
                               std::shared_ptr<net::ssl::context> settings) {
  TlsStream stream(std::move(socket), std::move(settings));
  TlsStream::Core& c = *stream.core_;
  c.ssl.reset(SSL_new(c.settings->native_handle()));
  if (!c.ssl) return ossl::LastError("TLS connection");
  BIO* bio = BIO_new(streamBioMethod());
  if (bio == nullptr) return ossl::LastError("TLS connection");
  BIO_set_data(bio, &c);
  // One BIO for both directions: SSL_set_bio takes over this one reference
  // and counts the second use itself.
  SSL_set_bio(c.ssl.get(), bio, bio);
  // Read as much as one call brings (several records), and give the record
  // buffers back while the connection is idle.
  SSL_set_read_ahead(c.ssl.get(), 1);
  SSL_set_default_read_buffer_len(c.ssl.get(), tlsReadChunk);
  SSL_set_mode(c.ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  SSL_set_options(c.ssl.get(), SSL_OP_NO_RENEGOTIATION);
  return stream;
}

TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

SSL* TlsStream::native_handle() noexcept { return core_->ssl.get(); }

std::shared_ptr<int> TlsStream::sendWaits() noexcept { return core_->sendWaits; }

net::ip::tcp::socket& TlsStream::socket() noexcept { return core_->socket; }

// Enough for a status line.
constexpr std::size_t keptPrefix = 128;

void TlsStream::limitReading(std::size_t bytes) {
  core_->readBudget = bytes;
  core_->prefix.clear();
  core_->prefix.reserve(keptPrefix);
  core_->prefixWanted = keptPrefix;
}

void TlsStream::unlimitReading() noexcept {
  core_->readBudget = std::numeric_limits<std::size_t>::max();
  core_->prefixWanted = 0;
  std::string().swap(core_->prefix);
}

const std::string& TlsStream::readPrefix() const noexcept { return core_->prefix; }

bool TlsStream::hasBufferedInput() const noexcept { return SSL_has_pending(core_->ssl.get()) == 1; }

error_code TlsStream::close() {
  Core& c = *core_;
  // Ended without close_notify, as far as the session goes.
  SSL_set_quiet_shutdown(c.ssl.get(), 1);
  SSL_shutdown(c.ssl.get());
  ERR_clear_error();
  error_code ec;
  c.socket.close(ec);
  return ec;
}

void TlsStream::beginHandshake(net::ssl::stream_base::handshake_type type) {
  if (type == net::ssl::stream_base::client) {
    SSL_set_connect_state(core_->ssl.get());
  } else {
    SSL_set_accept_state(core_->ssl.get());
  }
}

Step TlsStream::handshakeStep() {
  Core& c = *core_;
  for (;;) {
    // What the last round produced goes out before waiting for the answer.
    if (!c.out.empty()) {
      Step s = c.flush(0);
      if (s.kind != Step::Kind::done) return s;
    }
    if (SSL_is_init_finished(c.ssl.get())) return done(0);
    if (c.fd() < 0) return failed(net::error::bad_descriptor);
    ERR_clear_error();
    c.socketErrno = 0;
    int rc = SSL_do_handshake(c.ssl.get());
    if (rc == 1) continue;
    if (SSL_get_error(c.ssl.get(), rc) == SSL_ERROR_WANT_READ) {
      if (!c.out.empty()) continue;
      return waitRead();
    }
    return failed(c.errorAfter(rc));
  }
}

Step TlsStream::readStep(net::mutable_buffer into) {
  Core& c = *core_;
  if (into.size() == 0) return done(0);
  if (c.readError) return failed(std::exchange(c.readError, {}));
  if (c.readBudget == 0) return failed(Errc::readLimit);
  if (c.fd() < 0) return failed(net::error::bad_descriptor);
  const std::size_t want = std::min(into.size(), c.readBudget);
  auto* at = static_cast<unsigned char*>(into.data());
  std::size_t got = 0;
  int rc = 1;
  // Every record already received goes into this read, as far as the
  // buffer takes it: one delivery instead of one per record.
  do {
    ERR_clear_error();
    c.socketErrno = 0;
    std::size_t n = 0;
    rc = SSL_read_ex(c.ssl.get(), at + got, want - got, &n);
    if (rc == 1) got += n;
  } while (rc == 1 && got < want && SSL_has_pending(c.ssl.get()) == 1);
  error_code ec;
  const bool waiting = rc != 1 && SSL_get_error(c.ssl.get(), rc) == SSL_ERROR_WANT_READ;
  if (rc != 1 && !waiting) ec = c.errorAfter(rc);
  // What reading produced (an alert) leaves now: the peer may be waiting
  // for it on a connection that has nothing to send.
  const Step owed = c.sendOwed();
  if (got > 0) {
    if (c.readBudget != std::numeric_limits<std::size_t>::max()) c.readBudget -= got;
    if (c.prefix.size() < c.prefixWanted) {
      c.prefix.append(reinterpret_cast<const char*>(at),
                      std::min(got, c.prefixWanted - c.prefix.size()));
    }
    c.readError = ec;
    return done(got);
  }
  if (ec) return failed(ec);
  // Nothing to deliver: what the peer may be waiting for goes out first.
  if (owed.kind != Step::Kind::done) return owed;
  return waitRead();
}

Step TlsStream::beginEncrypting(std::size_t plaintext) {
  if (core_->fd() < 0) return failed(net::error::bad_descriptor);
  core_->gathered.clear();
  // Room for the ciphertext at once, so it is not moved as it grows: each
  // record adds 22 bytes to at least 2048 bytes of plaintext, or to what
  // was gathered ahead of such a piece.
  core_->out.reserve(core_->out.size() + plaintext + plaintext / 32 + 64);
  return done(0);
}

Step TlsStream::gather(net::const_buffer piece) {
  Core& c = *core_;
  // A record carries at most this much; gathering more would only split.
  constexpr std::size_t recordPlaintext = 16384;
  if (c.gathered.size() + piece.size() > recordPlaintext) {
    if (Step s = encryptGathered(); s.kind == Step::Kind::failed) return s;
  }
  const auto* bytes = static_cast<const unsigned char*>(piece.data());
  c.gathered.insert(c.gathered.end(), bytes, bytes + piece.size());
  return done(0);
}

Step TlsStream::encryptGathered() {
  Core& c = *core_;
  if (c.gathered.empty()) return done(0);
  Step s = encryptInPlace(net::buffer(c.gathered));
  c.gathered.clear();
  return s;
}

Step TlsStream::encryptInPlace(net::const_buffer piece) {
  Core& c = *core_;
  ERR_clear_error();
  std::size_t written = 0;
  // The BIO never refuses a write, so one call takes every byte.
  int rc = SSL_write_ex(c.ssl.get(), piece.data(), piece.size(), &written);
  if (rc != 1) return failed(c.errorAfter(rc));
  return done(piece.size());
}

Step TlsStream::shutdownThenSend() {
  Core& c = *core_;
  if (c.fd() < 0) return failed(net::error::bad_descriptor);
  ERR_clear_error();
  // 0 means close_notify is out (in out) and the peer's is not awaited.
  int rc = SSL_shutdown(c.ssl.get());
  if (rc < 0) return failed(c.errorAfter(rc));
  return c.flush(0);
}

Step TlsStream::sendStep(std::size_t doneBytes) { return core_->flush(doneBytes); }

void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  // Only the asynchronous teardown is used; a synchronous one just closes.
  (void)role;
  ec = stream.close();
}

}  // namespace kestrel::link
