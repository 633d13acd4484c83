/*
 * Runs a small TLS server inside the process and plays one scripted exchange with a client. The
 * constructor makes the certificate, loads it into the server settings and writes it to a CA file,
 * from which clientTls() builds the client's settings. run() starts serve() and the client as
 * coroutines on one io_context; serve() reads the request, has compose() build the answer from it,
 * sends that and drains. When the client ends, its completion handler calls stop(), which breaks
 * off whatever serve() waits for through acceptor_ and connection_, so that io_.run() can return.
 */
#include "support/loopback_peer.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

#include "link/base64.hpp"
#include "link/files.hpp"
#include "link/openssl.hpp"
#include "link/tls.hpp"
#include "support/check.hpp"
#include "support/scratch_dir.hpp"

namespace kestrel::fuzz {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// Caps the request head and the claimed body length separately.
constexpr std::size_t maxRequest = 65536;
constexpr std::size_t tailUnit = 16384;
constexpr std::size_t tailLength = 64;

// A P-256 key and a self-signed certificate for 127.0.0.1, as PEM.
std::pair<std::string, std::string> makeCertificate() {
  link::ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  link::ossl::Cert cert(X509_new());
  check(key && cert, "certificate objects made");
  // X.509 counts versions from zero, so 2 means version 3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 3650);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // name points into the certificate, so the entry added above is already its subject. The issuer
  // is a copy, so it can only be set once the entry is in.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so ext still has to be freed here.
    check(ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1, "certificate extension");
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, hence > 0 and not == 1.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "certificate signed");

  auto pem = [](auto write) {
    link::ossl::Bio bio(BIO_new(BIO_s_mem()));
    check(write(bio.get()) == 1, "PEM written");
    char* at = nullptr;
    // at points into the BIO's own buffer, so the text is copied out while the BIO still exists.
    long n = BIO_get_mem_data(bio.get(), &at);
    return std::string(at, static_cast<std::size_t>(n));
  };
  return {pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }), pem([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

// The Sec-WebSocket-Accept value for the request's Sec-WebSocket-Key.
std::string acceptFor(std::string_view request) {
  // Lowering byte by byte keeps every offset, so a position found in lower also holds in request,
  // where the key still has its case.
  std::string lower(request);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view field = "\r\nsec-websocket-key:";
  std::string key;
  if (auto at = lower.find(field); at != std::string::npos) {
    auto begin = at + field.size();
    auto end = request.find("\r\n", begin);
    key = std::string(request.substr(begin, end - begin));
    // A key of blanks alone becomes empty here: the first erase removes everything and the second
    // then starts at npos + 1, which is 0.
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
  }
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr) == 1, "SHA-1");
  return link::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The request body's length, from its Content-Length header; 0 without one.
std::size_t contentLength(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view field = "\r\ncontent-length:";
  auto at = lower.find(field);
  if (at == std::string::npos) return 0;
  // strtoul skips leading blanks and stops at the first non-digit. A number too large comes back
  // as the maximum, so the caller has to cap the result.
  return static_cast<std::size_t>(std::strtoul(lower.c_str() + at + field.size(), nullptr, 10));
}

// Puts the parts in order: the 101 response if asked for, the bytes with each mark replaced, then
// the repeated tail.
std::string compose(const Answer& answer, std::string_view request) {
  const std::string accept = acceptFor(request);
  std::string out;
  if (answer.upgrade) {
    out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
  }
  constexpr std::string_view mark = "@ACCEPT@";
  std::string_view rest = answer.bytes;
  // rest moves past each mark, so inserted text is not searched again: "a@ACCEPT@b" appends "a"
  // and the value, then leaves "b" for the append below.
  for (auto at = rest.find(mark); at != std::string_view::npos; at = rest.find(mark)) {
    out.append(rest.substr(0, at)).append(accept);
    rest.remove_prefix(at + mark.size());
  }
  out.append(rest);
  // Taken from the raw bytes, not from out, so a mark inside the tail is repeated unreplaced. With
  // 100 bytes the tail is bytes 36 to 99, and 16384 more bytes are 256 copies of it.
  std::string_view tail =
      answer.bytes.substr(answer.bytes.size() - std::min(answer.bytes.size(), tailLength));
  // An empty tail must start at 0, since n would stay 0 and the loop would never end. The last
  // copy may be cut: a 3-byte tail fills 16384 bytes with 5461 copies and one byte.
  for (std::size_t left = tail.empty() ? 0 : answer.repeatedTail; left > 0;) {
    std::size_t n = std::min(left, tail.size());
    out.append(tail.substr(0, n));
    left -= n;
  }
  return out;
}

}  // namespace

Answer answerFrom(const std::uint8_t* data, std::size_t size) {
  Answer answer;
  if (size == 0) return answer;
  // 0xF0 gives 1 * 16384 bytes and 0xFF gives 16 * 16384 = 262144. A lower first byte is dropped
  // without effect.
  if (data[0] >= 0xF0) answer.repeatedTail = static_cast<std::size_t>(data[0] - 0xEF) * tailUnit;
  // A view into data, not a copy, so the input must outlive the run that sends it.
  answer.bytes = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  return answer;
}

// The constructor calls scratchDir(), so that static is complete before this one and is destroyed
// after it.
LoopbackPeer& LoopbackPeer::instance() {
  static LoopbackPeer peer;
  return peer;
}

// Port 0 lets the system pick a free port, which url() reads back from the acceptor. The acceptor
// listens from here on, so a client may connect before serve() accepts. io_ must stay declared
// before acceptor_, which is built on it.
LoopbackPeer::LoopbackPeer()
    : tls_(std::make_shared<net::ssl::context>(net::ssl::context::tls_server)),
      acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  auto [cert, key] = makeCertificate();
  tls_->use_certificate(net::buffer(cert), net::ssl::context::pem);
  tls_->use_private_key(net::buffer(key), net::ssl::context::pem);
  caFile_ = link::JoinPath(scratchDir(), "peer-ca.pem");
  check(link::save(caFile_, cert).ok(), "CA file written");
}

std::shared_ptr<net::ssl::context> LoopbackPeer::clientTls() const {
  auto tls = link::TLS(caFile_, "", "");
  check(tls.ok(), "client TLS settings");
  return *tls;
}

std::string LoopbackPeer::url(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
         std::string(path);
}

// The accept is cancelled but the acceptor stays open, because later runs use the same port.
// connection_ is null if no connection was set up in this run.
void LoopbackPeer::stop() {
  boost::system::error_code ignored;
  acceptor_.cancel(ignored);
  if (connection_) connection_->next_layer().close(ignored);
}

net::awaitable<void> LoopbackPeer::serve(Answer answer) {
  auto [acceptError, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
  if (acceptError) co_return;
  // Without it a small write (close_notify after the answer) waits for the
  // client's delayed acknowledgement, which costs more than the whole run.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto made = link::NewTlsStream(std::move(socket), tls_);
  if (!made) co_return;
  auto connection = std::make_shared<link::TlsStream>(std::move(*made));
  // Published before the handshake, so that stop() can also break off a handshake that hangs.
  connection_ = connection;
  // Closed on every way out: a client tearing the connection down waits
  // for the peer's end of it.
  struct Closer {
    std::shared_ptr<link::TlsStream> connection;
    ~Closer() {
      boost::system::error_code ignored;
      connection->next_layer().close(ignored);
    }
  } closer{connection};
  auto [handshakeError] = co_await connection->async_handshake(net::ssl::stream_base::server,
                                                               net::as_tuple(net::use_awaitable));
  if (handshakeError) co_return;

  // The request head, then its body, so that nothing the client sent is
  // left unread when the answer goes out.
  std::string request;
  char buffer[4096];
  std::size_t headEnd = std::string::npos;
  // Searches the whole text after each read, since the blank line may be split between two reads.
  // A head that reaches the cap without one gets no answer.
  while (headEnd == std::string::npos && request.size() < maxRequest) {
    auto [ec, n] = co_await connection->async_read_some(net::buffer(buffer),
                                                        net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    request.append(buffer, n);
    headEnd = request.find("\r\n\r\n");
  }
  if (headEnd == std::string::npos) co_return;
  // With the blank line at 96 and a Content-Length of 20, whole is 96 + 4 + 20 = 120. Body bytes
  // that came with the head already count towards it.
  const std::size_t whole = headEnd + 4 + std::min(contentLength(request), maxRequest);
  while (request.size() < whole) {
    auto [ec, n] = co_await connection->async_read_some(net::buffer(buffer),
                                                        net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    request.append(buffer, n);
  }

  // The write does not copy its buffer, so out has to live in the coroutine until the write
  // completes.
  std::string out = compose(answer, request);
  auto [writeError, written] =
      co_await net::async_write(*connection, net::buffer(out), net::as_tuple(net::use_awaitable));
  if (writeError) co_return;
  auto [shutdownError] = co_await connection->async_shutdown(net::as_tuple(net::use_awaitable));
  if (shutdownError) co_return;
  // Whatever the client still says (a pong, a close frame) is read and
  // dropped until it closes, so no reset cuts off what it has yet to read.
  for (;;) {
    auto [ec, n] = co_await connection->async_read_some(net::buffer(buffer),
                                                        net::as_tuple(net::use_awaitable));
    if (ec) co_return;
  }
}

void LoopbackPeer::run(net::awaitable<void> client, Answer answer) {
  // The previous run left the context stopped when it ran out of work; without a restart io_.run()
  // would return at once.
  io_.restart();
  // The handlers below hold references to these locals, which works because io_.run() finishes
  // before this method returns.
  std::exception_ptr failure;
  bool clientDone = false;
  bool peerDone = false;
  net::co_spawn(io_, serve(answer), [&](std::exception_ptr e) {
    peerDone = true;
    if (e && !failure) failure = e;
  });
  net::co_spawn(io_, std::move(client), [&](std::exception_ptr e) {
    clientDone = true;
    // Only the first exception is kept; one that follows, perhaps caused by the first, is dropped.
    if (e && !failure) failure = e;
    stop();
  });
  io_.run();
  // Dropped before the rethrow, so that even after a failed run the next one starts without an old
  // connection for stop() to close.
  connection_.reset();
  if (failure) std::rethrow_exception(failure);
  // io_.run() also returns when a coroutine is left suspended with nothing pending to wake it; the
  // flags catch that.
  check(clientDone && peerDone, "client and peer both ran to their end");
}

}  // namespace kestrel::fuzz
