// The tests' stand-in for the agent, on Beast and OpenSSL.
#include "test_client.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>

#include "devcloud/certificate_authority.hpp"
#include "link/openssl.hpp"

namespace kestrel::devcloud::testclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using net::ip::tcp;

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Runs task on io for at most timeout; an error when it did not finish.
// Then abort closes the connection, so the task ends before the locals it
// points to go away; the client is not usable afterwards.
link::Error runBounded(net::io_context& io, net::awaitable<void> task,
                       std::chrono::milliseconds timeout, const std::function<void()>& abort) {
  // The TLS and WebSocket operations of these clients pass through here: the calling thread drives
  // the client's own io_context, so a call blocks and needs no other thread. The flag is shared
  // with the completion handler, which may still exist after this function returns if even the
  // second run leaves the task unfinished.
  auto finished = std::make_shared<bool>(false);
  net::co_spawn(io, std::move(task), [finished](std::exception_ptr) { *finished = true; });
  // An io_context that has run out of work stays stopped, and run_for would return at once on the
  // client's next call without this.
  io.restart();
  io.run_for(timeout);
  // An empty Error says only that the task came to its end. Whether the operation worked is in the
  // failure variable that the task filled, so callers look at both.
  if (*finished) return {};
  abort();
  // Closing the socket makes the pending operation complete with an error, but the coroutine needs
  // the loop to run once more to receive it and finish.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return link::Error::plain("timed out");
}

link::Error configure(ssl::context& tls, const std::string& caPem,
                      const std::optional<ClientIdentity>& identity) {
  // Each step runs only while ec is clear, so the first error is the one reported. Without an
  // identity the client simply presents no certificate.
  boost::system::error_code ec;
  tls.add_certificate_authority(net::buffer(caPem), ec);
  if (!ec) tls.set_verify_mode(ssl::verify_peer, ec);
  if (!ec && identity) tls.use_certificate_chain(net::buffer(identity->certPem), ec);
  if (!ec && identity) tls.use_private_key(net::buffer(identity->keyPem), ssl::context::pem, ec);
  if (ec) return link::Error::fromCode(ec, "client TLS");
  return {};
}

net::awaitable<link::Error> connectTls(TlsStream& stream, std::uint16_t port) {
  // One deadline of 5 seconds covers the connect and the handshake together. It is still set when
  // this function returns, so a connection that is to live longer has to clear it.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  auto [cec] =
      co_await beast::get_lowest_layer(stream).async_connect(ep, net::as_tuple(net::use_awaitable));
  if (cec) co_return link::Error::fromCode(cec, "connect");
  SSL_set_tlsext_host_name(stream.native_handle(), "127.0.0.1");
  // verify_peer checks only the chain up to the CA. This callback adds the check that the
  // certificate was issued for the address being dialed.
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  auto [hec] =
      co_await stream.async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (hec) co_return link::Error::fromCode(hec, "TLS handshake");
  co_return link::Error();
}

}  // namespace

link::Result<HttpsReply> httpsPost(std::uint16_t port, const std::string& caPem,
                                   const std::string& target, const std::string& body) {
  net::io_context io;
  ssl::context tls(ssl::context::tls_client);
  if (auto e = configure(tls, caPem, std::nullopt)) return e;
  TlsStream stream(io, tls);
  auto abort = [&stream] { beast::get_lowest_layer(stream).close(); };
  link::Error failure;
  HttpsReply reply;
  // The lambda captures nothing and takes what it needs as parameters, because parameters are kept
  // in the coroutine's frame while captures stay in the lambda object. The strings are passed by
  // value for the same reason. The other operations in these clients follow this pattern.
  auto exchange = [](TlsStream* s, std::uint16_t p, std::string t, std::string b, HttpsReply* out,
                     link::Error* err) -> net::awaitable<void> {
    if (auto e = co_await connectTls(*s, p)) {
      *err = e;
      co_return;
    }
    http::request<http::string_body> req{http::verb::post, t, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(b);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(*s, req, net::as_tuple(net::use_awaitable));
    if (wec) {
      *err = link::Error::fromCode(wec, "write");
      co_return;
    }
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(*s, buffer, res, net::as_tuple(net::use_awaitable));
    if (rec) {
      *err = link::Error::fromCode(rec, "read");
      co_return;
    }
    // Any status counts as a reply. Only a failed connect, handshake, write or read becomes an
    // error.
    out->status = static_cast<int>(res.result_int());
    out->body = res.body();
  };
  if (auto e = runBounded(io, exchange(&stream, port, target, body, &reply, &failure),
                          std::chrono::seconds(10), abort)) {
    return e;
  }
  if (failure) return failure;
  return reply;
}

struct WsClient::Impl {
  // Declared before ws and therefore destroyed after it, since the stream uses this io_context
  // until its end.
  net::io_context io;
  ssl::context tls{ssl::context::tls_client};
  std::optional<websocket::stream<TlsStream>> ws;  // made once tls is configured
  void abort() { beast::get_lowest_layer(*ws).close(); }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Cuts the TCP connection without a closing handshake. ws is set by then, because dial() builds a
// WsClient only after it has created the stream.
WsClient::~WsClient() { impl_->abort(); }

link::Result<std::unique_ptr<WsClient>> WsClient::dial(
    std::uint16_t port, const std::string& caPem, const std::string& target,
    const std::optional<ClientIdentity>& identity,
    const std::vector<std::pair<std::string, std::string>>& headers, int* refusedStatus,
    Resumption* resumption) {
  // Lives on the heap so that its address stays the same when it moves into the WsClient; the
  // tasks and the abort callback hold plain pointers to it.
  auto impl = std::make_unique<Impl>();
  if (auto e = configure(impl->tls, caPem, identity)) return e;
  // The stream takes its certificate and verification settings from the context when it is
  // created, so configure() has to come first.
  impl->ws.emplace(impl->io, impl->tls);
  SSL* ssl = impl->ws->next_layer().native_handle();
  // A session can only be offered before the handshake starts. With an empty one, as on a first
  // dial, this is skipped and a full handshake follows.
  if (resumption && resumption->session && SSL_set_session(ssl, resumption->session.get()) != 1) {
    return link::Error::plain("cannot offer the session");
  }
  link::Error failure;
  websocket::response_type res;
  auto handshake = [](websocket::stream<TlsStream>* ws, std::uint16_t p, std::string t,
                      std::vector<std::pair<std::string, std::string>> h,
                      websocket::response_type* r, link::Error* err) -> net::awaitable<void> {
    if (auto e = co_await connectTls(ws->next_layer(), p)) {
      *err = e;
      co_return;
    }
    // Clears the deadline left by connectTls. Otherwise it would end a healthy connection 5
    // seconds after the connect started.
    beast::get_lowest_layer(*ws).expires_never();
    // The decorator runs when the upgrade request is built, which is the one chance to add headers
    // such as the session id and nonce.
    ws->set_option(websocket::stream_base::decorator([h](websocket::request_type& req) {
      for (const auto& [name, value] : h) req.set(name, value);
    }));
    auto [ec] = co_await ws->async_handshake(*r, "127.0.0.1", t, net::as_tuple(net::use_awaitable));
    if (ec) *err = link::Error::fromCode(ec, "upgrade");
  };
  Impl* raw = impl.get();
  if (auto e = runBounded(raw->io, handshake(&*raw->ws, port, target, headers, &res, &failure),
                          std::chrono::seconds(10), [raw] { raw->abort(); })) {
    return e;
  }
  if (failure) {
    // When the cloud declines the upgrade, the handshake fails but the response has been filled
    // in, so its status, for example 403, can be passed on.
    if (refusedStatus) *refusedStatus = static_cast<int>(res.result_int());
    return failure;
  }
  if (resumption) {
    resumption->resumed = SSL_session_reused(ssl) == 1;
    // The cloud's ticket came before its answer to the upgrade. A copy: the
    // connection's own is spoilt when it is freed without close_notify.
    resumption->session.reset(SSL_SESSION_dup(SSL_get0_session(ssl)), &SSL_SESSION_free);
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

link::Result<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  link::Error failure;
  WsMessage message;
  auto op = [](websocket::stream<TlsStream>* ws, WsMessage* out,
               link::Error* err) -> net::awaitable<void> {
    beast::flat_buffer buffer;
    // Completes with one whole message, however many frames it came in, so a read matches one
    // write of the peer.
    auto [ec, n] = co_await ws->async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) {
      *err = link::Error::fromCode(ec, "read");
      co_return;
    }
    out->payload = beast::buffers_to_string(buffer.data());
    out->binary = ws->got_binary();
  };
  Impl* raw = impl_.get();
  if (auto e = runBounded(raw->io, op(&*raw->ws, &message, &failure), timeout,
                          [raw] { raw->abort(); })) {
    return e;
  }
  if (failure) return failure;
  return message;
}

link::Error WsClient::write(const std::string& payload, bool binary) {
  link::Error failure;
  auto op = [](websocket::stream<TlsStream>* ws, std::string p, bool b,
               link::Error* err) -> net::awaitable<void> {
    // The setting stays on the stream for later messages, so it is set again for every write.
    ws->binary(b);
    auto [ec, n] = co_await ws->async_write(net::buffer(p), net::as_tuple(net::use_awaitable));
    if (ec) *err = link::Error::fromCode(ec, "write");
  };
  Impl* raw = impl_.get();
  if (auto e = runBounded(raw->io, op(&*raw->ws, payload, binary, &failure),
                          std::chrono::seconds(5), [raw] { raw->abort(); })) {
    return e;
  }
  return failure;
}

link::Error WsClient::close(int code) {
  link::Error failure;
  auto op = [](websocket::stream<TlsStream>* ws, int c, link::Error* err) -> net::awaitable<void> {
    // Sends the close frame with the code and then waits for the peer's own close frame, so
    // success means that the peer has answered.
    auto [ec] = co_await ws->async_close(websocket::close_reason(static_cast<std::uint16_t>(c)),
                                         net::as_tuple(net::use_awaitable));
    if (ec) *err = link::Error::fromCode(ec, "close");
  };
  Impl* raw = impl_.get();
  if (auto e = runBounded(raw->io, op(&*raw->ws, code, &failure), std::chrono::seconds(5),
                          [raw] { raw->abort(); })) {
    return e;
  }
  return failure;
}

link::Result<std::unique_ptr<TcpClient>> TcpClient::connect(std::uint16_t port) {
  std::unique_ptr<TcpClient> c(new TcpClient());
  boost::system::error_code ec;
  c->socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return link::Error::fromCode(ec, "connect");
  // Small writes go out at once instead of being held back until earlier data is acknowledged.
  c->socket.set_option(tcp::no_delay(true), ec);
  return c;
}

void TcpClient::abort() {
  // Using the overload with an error code keeps a second close from throwing.
  boost::system::error_code ignored;
  socket.close(ignored);
}

link::Error TcpClient::write(const std::string& bytes) {
  boost::system::error_code ec;
  // Blocks until every byte is handed to the socket, and unlike the reads it has no time limit.
  net::write(socket, net::buffer(bytes), ec);
  if (ec) return link::Error::fromCode(ec, "write");
  return {};
}

link::Result<std::string> TcpClient::read(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out(n, '\0');
  link::Error failure;
  auto op = [](tcp::socket* s, std::string* buf, link::Error* err) -> net::awaitable<void> {
    // Completes only when the whole buffer of n bytes is full. If the peer closes earlier, the
    // result is an error and not a shorter string.
    auto [ec, got] =
        co_await net::async_read(*s, net::buffer(*buf), net::as_tuple(net::use_awaitable));
    if (ec) *err = link::Error::fromCode(ec, "read");
  };
  if (auto e = runBounded(io, op(&socket, &out, &failure), timeout, [this] { abort(); })) return e;
  if (failure) return failure;
  return out;
}

bool TcpClient::waitForEnd(std::chrono::milliseconds timeout) {
  bool ended = false;
  auto op = [](tcp::socket* s, bool* end) -> net::awaitable<void> {
    char byte;
    for (;;) {
      auto [ec, n] =
          co_await s->async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
      // Bytes that still arrive are read and dropped. Any error counts as the end, a reset as well
      // as an orderly close.
      if (ec) {
        *end = true;
        co_return;
      }
    }
  };
  runBounded(io, op(&socket, &ended), timeout, [this] { abort(); });
  return ended;
}

link::Result<KeyAndRequest> makeDeviceRequest(const std::string& commonName) {
  auto keyPem = devcloud::GenerateKeyPem(devcloud::KeyKind::ecP256);
  if (!keyPem) return keyPem.error();
  auto bio = link::ossl::MemoryBio(*keyPem);
  // The key is generated as PEM text and parsed back here, so the request is signed with the same
  // key that the caller receives.
  link::ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  link::ossl::Req req(X509_REQ_new());
  if (!key || !req) return link::ossl::LastError("request");
  X509_REQ_set_version(req.get(), X509_REQ_VERSION_1);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                             reinterpret_cast<const unsigned char*>(commonName.data()),
                             static_cast<int>(commonName.size()), -1, 0);
  // The signature covers the name and the public key, so both must be set before signing. It also
  // proves that the sender holds the private key.
  X509_REQ_set_pubkey(req.get(), key.get());
  // Returns the length of the signature on success and 0 on failure, so the test is not for 1.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return link::ossl::LastError("sign request");
  }
  link::ossl::Bio out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(out.get(), req.get());
  return KeyAndRequest{*keyPem, link::ossl::BioText(out.get())};
}

bool verifySignature(const std::string& certPem, const std::string& data,
                     const std::string& signatureBase64) {
  auto bio = link::ossl::MemoryBio(certPem);
  link::ossl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return false;
  // Borrowed from cert and not to be freed here; it stays valid only as long as cert does.
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  // Base64 turns four characters into three bytes, so a buffer as long as the text is always large
  // enough.
  std::string sig(signatureBase64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(sig.data()),
                          reinterpret_cast<const unsigned char*>(signatureBase64.data()),
                          static_cast<int>(signatureBase64.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the zero bytes that the padding stands for.
  std::size_t pad = 0;
  // A signature of 71 bytes becomes 96 characters with one '='. The decoder then reports 72 bytes,
  // and taking off the one pad gives 71 again. With the extra zero byte left on, a genuine
  // signature would not verify.
  for (auto it = signatureBase64.rbegin(); it != signatureBase64.rend() && *it == '='; ++it) ++pad;
  sig.resize(static_cast<std::size_t>(n) - pad);
  link::ossl::MdCtx md(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pub, nullptr) != 1) {
    return false;
  }
  // 1 means a match, 0 a mismatch and other values an error, so everything but 1 counts as not
  // verified.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace kestrel::devcloud::testclient
