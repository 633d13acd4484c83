// The TLS stream against a server on either the same stream or Asio's stock
// ssl::stream: whole data both ways, prompt failure on close, the read limit,
// how a connection that ends shows, completions never inside the initiating
// call; and what becomes of sessions and of a stream OpenSSL cannot make.
#include "link/tls_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "devcloud/certificate_authority.hpp"
#include "link/tls.hpp"
#include "testsupport/client_tls.hpp"
#include "testsupport/temp_dir.hpp"

// This binary links SSL_new through the wrapper below (-Wl,--wrap=SSL_new):
// the real one, unless a test arms a failure, which it reports as OpenSSL
// does when memory runs out.
namespace {
std::atomic<bool> failNextSslNew{false};
}  // namespace
extern "C" SSL* __real_SSL_new(SSL_CTX* ctx);
extern "C" SSL* __wrap_SSL_new(SSL_CTX* ctx) {
  if (failNextSslNew.exchange(false)) {
    ERR_raise(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  return __real_SSL_new(ctx);
}

namespace net = boost::asio;
namespace ssl = net::ssl;
using boost::system::error_code;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace kestrel::link {
namespace {

enum class ServerKind { tlsStream, asioStream };

std::string randomBytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// What the server does with its end once the handshake is over.
// lateBytes: once the client's close_notify is in, raw bytes in two
// pieces a little apart, then a FIN; how the server's read after that ended
// goes to `ended`.
enum class ServerScript { echo, send100, closeAbruptly, closeNotify, silent, lateBytes };

// One TLS connection served on a thread of its own.
class TlsServer {
 public:
  TlsServer(ServerKind kind, ServerScript script) {
    auto ca = devcloud::CertificateAuthority::create();
    auto cert = ca->issueLocalServer(devcloud::KeyKind::ecP256);
    caPem = ca->certPem();
    settings_ = std::make_shared<ssl::context>(ssl::context::tls_server);
    settings_->use_certificate_chain(net::buffer(cert->certPem));
    settings_->use_private_key(net::buffer(cert->keyPem), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    ended = ended_.get_future();
    net::co_spawn(io_, serve(kind, script), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }

  std::string caPem;
  std::uint16_t port = 0;
  std::future<error_code> ended;

 private:
  template <class S>
  net::awaitable<void> act(S& s, ServerScript script) {
    switch (script) {
      case ServerScript::echo: {
        std::vector<char> buf(40000);
        for (;;) {
          auto [ec, n] =
              co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
          if (ec) co_return;
          auto [wec, wn] = co_await net::async_write(s, net::buffer(buf.data(), n),
                                                     net::as_tuple(net::use_awaitable));
          if (wec) co_return;
        }
      }
      case ServerScript::send100:
        co_await net::async_write(s, net::buffer(std::string(100, 'x')),
                                  net::as_tuple(net::use_awaitable));
        break;
      case ServerScript::closeAbruptly: break;
      case ServerScript::closeNotify:
        co_await s.async_shutdown(net::as_tuple(net::use_awaitable));
        break;
      case ServerScript::silent: break;
      case ServerScript::lateBytes: {
        auto& raw = s.next_layer();
        char in[512];
        co_await raw.async_read_some(net::buffer(in), net::as_tuple(net::use_awaitable));
        const std::string piece(4096, 'z');
        co_await net::async_write(raw, net::buffer(piece), net::as_tuple(net::use_awaitable));
        net::steady_timer pause(raw.get_executor(), 50ms);
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
        // A reset shows once: in this write or else in the read.
        auto [wec, wn] =
            co_await net::async_write(raw, net::buffer(piece), net::as_tuple(net::use_awaitable));
        error_code ignored;
        raw.shutdown(tcp::socket::shutdown_send, ignored);
        auto [ec, n] =
            co_await raw.async_read_some(net::buffer(in), net::as_tuple(net::use_awaitable));
        ended_.set_value(wec ? wec : ec);
        co_return;
      }
    }
    // Keeps the connection until the client is done with it.
    char c;
    co_await s.next_layer().async_read_some(net::buffer(&c, 1), net::as_tuple(net::use_awaitable));
  }

  net::awaitable<void> serve(ServerKind kind, ServerScript script) {
    auto [aec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
    if (aec) co_return;
    if (kind == ServerKind::tlsStream) {
      auto made = NewTlsStream(std::move(socket), settings_);
      if (!made) co_return;
      TlsStream& s = *made;
      auto [hec] =
          co_await s.async_handshake(ssl::stream_base::server, net::as_tuple(net::use_awaitable));
      if (hec) co_return;
      if (script == ServerScript::closeAbruptly) co_return;
      co_await act(s, script);
    } else {
      ssl::stream<tcp::socket> s(std::move(socket), *settings_);
      auto [hec] =
          co_await s.async_handshake(ssl::stream_base::server, net::as_tuple(net::use_awaitable));
      if (hec) co_return;
      if (script == ServerScript::closeAbruptly) co_return;
      co_await act(s, script);
    }
  }

  std::promise<error_code> ended_;
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<ssl::context> settings_;
  std::thread thread_;
};

// The client's end, connected and through its handshake.
class TlsStreamTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void connect(ServerScript script) {
    server_ = std::make_unique<TlsServer>(GetParam(), script);
    testsupport::WriteText(dir_.file("ca.pem"), server_->caPem);
    auto settings = TLS(dir_.file("ca.pem"), "", "");
    ASSERT_TRUE(settings) << settings.error().message();
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port));
    auto made = NewTlsStream(std::move(socket), *settings);
    ASSERT_TRUE(made) << made.error().message();
    client_.emplace(std::move(*made));
    ASSERT_FALSE(PrepareClientStream(client_->native_handle(), "127.0.0.1"));
    auto done = client_->async_handshake(ssl::stream_base::client, net::use_future);
    io_.run_for(5s);
    io_.restart();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_NO_THROW(done.get());
  }

  // Runs a task of the client's on the test's io_context.
  template <class T>
  T run(net::awaitable<T> task) {
    auto f = net::co_spawn(io_, std::move(task), net::use_future);
    io_.run_for(10s);
    io_.restart();
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    return f.get();
  }

  testsupport::TempDir dir_;
  net::io_context io_;
  std::unique_ptr<TlsServer> server_;
  std::optional<TlsStream> client_;
};

net::awaitable<std::string> readAll(TlsStream& s, std::size_t want) {
  std::string got;
  std::vector<char> buf(32768);
  while (got.size() < want) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    got.append(buf.data(), n);
    if (ec) break;
  }
  co_return got;
}

// Writes as a WebSocket sender does: a small header and a payload, together.
net::awaitable<void> writeAll(TlsStream& s, const std::string& data) {
  const char header[2] = {'\x82', '\x7f'};
  for (std::size_t at = 0; at < data.size();) {
    std::size_t n = std::min<std::size_t>(32768, data.size() - at);
    std::array<net::const_buffer, 2> pieces{net::buffer(header), net::buffer(data.data() + at, n)};
    auto [ec, written] = co_await net::async_write(s, pieces, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    at += n;
  }
}

TEST_P(TlsStreamTest, EchoesAMebibyteWrittenInPiecesWhileReading) {
  connect(ServerScript::echo);
  const std::string data = randomBytes(1 << 20);
  std::string expected;
  for (std::size_t at = 0; at < data.size(); at += 32768) {
    expected.append("\x82\x7f", 2);
    expected.append(data, at, 32768);
  }
  auto task = [](TlsStream* s, std::string data, std::size_t want) -> net::awaitable<std::string> {
    using namespace net::experimental::awaitable_operators;
    co_return co_await (writeAll(*s, data) && readAll(*s, want));
  };
  EXPECT_TRUE(run(task(&*client_, data, expected.size())) == expected);
}

// One write of small pieces (gathered to share records) mixed with large ones
// (encrypted where they lie), around both sizes' limits: every byte arrives,
// in order.
TEST_P(TlsStreamTest, OneWriteOfMixedPiecesArrivesInOrder) {
  connect(ServerScript::echo);
  const std::vector<std::size_t> sizes{8,     1500, 1500, 30000, 3,    2047, 2048, 16000,
                                       16000, 1000, 1000, 1000,  9000, 9000, 1,    70000};
  const std::string data = randomBytes(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}));
  auto task = [](TlsStream* s, std::string data,
                 std::vector<std::size_t> sizes) -> net::awaitable<std::string> {
    std::vector<net::const_buffer> pieces;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      pieces.push_back(net::buffer(data.data() + at, n));
      at += n;
    }
    using namespace net::experimental::awaitable_operators;
    auto write = [](TlsStream& s, std::vector<net::const_buffer> pieces) -> net::awaitable<void> {
      co_await net::async_write(s, pieces, net::as_tuple(net::use_awaitable));
    };
    co_return co_await (write(*s, pieces) && readAll(*s, data.size()));
  };
  EXPECT_TRUE(run(task(&*client_, data, sizes)) == data);
}

TEST_P(TlsStreamTest, ClosingTheSocketFailsAPendingReadPromptly) {
  connect(ServerScript::silent);
  auto pending = net::co_spawn(io_, readAll(*client_, 1), net::use_future);
  io_.poll();
  ASSERT_NE(pending.wait_for(0s), std::future_status::ready);
  client_->next_layer().close();
  io_.run_for(5s);
  io_.restart();
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(pending.get(), "");
  auto [ec, n] =
      run(client_->async_write_some(net::buffer("late", 4), net::as_tuple(net::use_awaitable)));
  EXPECT_TRUE(ec);
  EXPECT_EQ(n, 0u);
}

TEST_P(TlsStreamTest, ReadingPastTheLimitFails) {
  connect(ServerScript::send100);
  client_->limitReading(64);
  auto task = [](TlsStream* s) -> net::awaitable<std::pair<std::size_t, error_code>> {
    std::vector<char> buf(1000);
    std::size_t total = 0;
    for (;;) {
      auto [ec, n] =
          co_await s->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      total += n;
      if (ec) co_return std::pair{total, ec};
    }
  };
  auto [total, ec] = run(task(&*client_));
  EXPECT_EQ(total, 64u);
  EXPECT_EQ(ec, Errc::readLimit);
}

TEST_P(TlsStreamTest, EndWithoutCloseNotifyIsTruncationAndWithItEndOfStream) {
  auto readError = [this] {
    auto task = [](TlsStream* s) -> net::awaitable<error_code> {
      char c;
      auto [ec, n] =
          co_await s->async_read_some(net::buffer(&c, 1), net::as_tuple(net::use_awaitable));
      co_return ec;
    };
    return run(task(&*client_));
  };
  connect(ServerScript::closeAbruptly);
  EXPECT_EQ(readError(), ssl::error::stream_truncated);
  connect(ServerScript::closeNotify);
  EXPECT_EQ(readError(), net::error::eof);
}

// The WebSocket teardown reads until the peer's FIN before closing: closed
// with bytes unread, the socket would answer with a reset, which may reach
// the peer before the close frame written just before it.
TEST_P(TlsStreamTest, TeardownReadsToThePeersEndAndLeavesNoReset) {
  connect(ServerScript::lateBytes);
  auto teardown = [](TlsStream* s) -> net::awaitable<error_code> {
    auto [ec] = co_await async_teardown(boost::beast::role_type::client, *s,
                                        net::as_tuple(net::use_awaitable));
    co_return ec;
  };
  EXPECT_FALSE(run(teardown(&*client_)));
  EXPECT_FALSE(client_->next_layer().is_open());
  ASSERT_EQ(server_->ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server_->ended.get(), net::error::eof);
}

// Asio's rules: a handler never runs inside the call that starts its
// operation, even when the result is there at once.
TEST_P(TlsStreamTest, NoOperationCompletesInsideTheCallThatStartsIt) {
  connect(ServerScript::send100);
  char byte = 0;
  // One byte, waited for, so that the other 99 wait decrypted in the stream.
  auto [ec, n] =
      run(client_->async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable)));
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(n, 1u);

  using Done = std::function<void()>;
  const std::vector<std::pair<const char*, std::function<void(TlsStream&, Done)>>> cases{
      {"read of bytes held",
       [&byte](TlsStream& s, Done done) {
         s.async_read_some(net::buffer(&byte, 1), [done](error_code, std::size_t) { done(); });
       }},
      {"write",
       [](TlsStream& s, Done done) {
         s.async_write_some(net::buffer("x", 1), [done](error_code, std::size_t) { done(); });
       }},
      {"handshake already made",
       [](TlsStream& s, Done done) {
         s.async_handshake(ssl::stream_base::client, [done](error_code) { done(); });
       }},
      {"shutdown",
       [](TlsStream& s, Done done) { s.async_shutdown([done](error_code) { done(); }); }},
      {"read of a closed stream",
       [&byte](TlsStream& s, Done done) {
         s.close();
         s.async_read_some(net::buffer(&byte, 1), [done](error_code, std::size_t) { done(); });
       }},
  };
  for (const auto& [name, start] : cases) {
    bool inside = true;
    bool ran = false;
    bool ranInside = false;
    start(*client_, [&] {
      ran = true;
      ranInside = inside;
    });
    inside = false;
    io_.restart();
    for (int i = 0; i < 100 && !ran; ++i) io_.run_one_for(50ms);
    EXPECT_TRUE(ran) << name;
    EXPECT_FALSE(ranInside) << name;
  }
}

// Cutting a connection at once, as a relay ends, keeps its session
// resumable, in a server's session store too; a stream merely dropped loses
// it, as OpenSSL rules for a connection that ended without close_notify.
TEST(TlsStreamSessions, ClosingKeepsTheSessionWhereDroppingLosesIt) {
  auto ca = devcloud::CertificateAuthority::create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto cert = ca->issueLocalServer(devcloud::KeyKind::ecP256);
  ASSERT_TRUE(cert) << cert.error().message();
  auto clientSettings = testsupport::ClientTLS(ca->certPem());
  ASSERT_TRUE(clientSettings) << clientSettings.error().message();
  for (bool closeFirst : {true, false}) {
    auto serverSettings = std::make_shared<ssl::context>(ssl::context::tls_server);
    serverSettings->use_certificate_chain(net::buffer(cert->certPem));
    serverSettings->use_private_key(net::buffer(cert->keyPem), ssl::context::pem);
    // One session per connection, kept in the server's store, the ticket
    // only naming it.
    SSL_CTX_set_options(serverSettings->native_handle(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(serverSettings->native_handle(), 1);
    net::io_context io;
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    tcp::socket socket(io);
    socket.connect(acceptor.local_endpoint());
    auto client = NewTlsStream(std::move(socket), *clientSettings);
    auto accepted = NewTlsStream(acceptor.accept(), serverSettings);
    ASSERT_TRUE(client && accepted);
    std::optional<TlsStream> server(std::in_place, std::move(*accepted));
    ASSERT_FALSE(PrepareClientStream(client->native_handle(), "127.0.0.1"));
    auto a = client->async_handshake(ssl::stream_base::client, net::use_future);
    auto b = server->async_handshake(ssl::stream_base::server, net::use_future);
    io.run_for(5s);
    ASSERT_EQ(a.wait_for(0s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(0s), std::future_status::ready);
    ASSERT_NO_THROW(a.get());
    ASSERT_NO_THROW(b.get());
    SSL_CTX* store = serverSettings->native_handle();
    ASSERT_EQ(SSL_CTX_sess_number(store), 1) << "closeFirst " << closeFirst;
    if (closeFirst) {
      EXPECT_FALSE(server->close());
    }
    server.reset();
    EXPECT_EQ(SSL_CTX_sess_number(store), closeFirst ? 1 : 0) << "closeFirst " << closeFirst;
  }
}

// A BIO left behind per connection is memory a long-lived agent loses on
// every reconnect.
TEST(TlsStreamResources, TheSocketBioGoesWithTheStream) {
  net::io_context io;
  auto settings = std::make_shared<ssl::context>(ssl::context::tls_client);
  auto made = NewTlsStream(tcp::socket(io), settings);
  ASSERT_TRUE(made);
  std::optional<TlsStream> stream(std::in_place, std::move(*made));
  static bool freed = false;
  freed = false;
  BIO_set_callback_ex(SSL_get_rbio(stream->native_handle()),
                      [](BIO*, int oper, const char*, size_t, int, long, int ret, size_t*) -> long {
                        if (oper == BIO_CB_FREE) freed = true;
                        return ret;
                      });
  stream.reset();
  EXPECT_TRUE(freed);
}

// A connection OpenSSL cannot make is an error of the attempt, as any other
// resource failure is, not an exception.
TEST(TlsStreamResources, AStreamOpenSslCannotMakeIsAnError) {
  net::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  failNextSslNew = true;
  std::optional<Result<TlsStream>> made;
  EXPECT_NO_THROW(made.emplace(
      NewTlsStream(std::move(socket), std::make_shared<ssl::context>(ssl::context::tls_client))));
  EXPECT_FALSE(failNextSslNew);
  ASSERT_TRUE(made);
  ASSERT_FALSE(*made);
  EXPECT_EQ(made->error().message(), "TLS connection: malloc failure");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsStreamTest,
                         ::testing::Values(ServerKind::tlsStream, ServerKind::asioStream),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                           return info.param == ServerKind::tlsStream ? "TlsStream" : "AsioStream";
                         });

}  // namespace
}  // namespace kestrel::link
