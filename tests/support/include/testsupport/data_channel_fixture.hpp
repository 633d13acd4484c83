// A GoogleTest fixture for data channel tests: a test CA with a server
// certificate for 127.0.0.1 and a device certificate, a cloud WebSocket server
// that requires the device certificate, the agent's io thread, and blocking
// helpers for a plain TCP peer driven from the test's thread. For tests only.
#pragma once

#include <poll.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "devcloud/certificate_authority.hpp"
#include "link/context.hpp"
#include "link/websocket.hpp"
#include "testsupport/client_tls.hpp"
#include "testsupport/io_thread.hpp"
#include "testsupport/task_result.hpp"
#include "testsupport/wss_server.hpp"

namespace kestrel::testsupport {

using TcpSocket = boost::asio::ip::tcp::socket;

// Waits until the socket is readable or the limit passes.
inline bool ReadableWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Accepts one connection onto the given context; none when nobody connected within the limit.
inline std::optional<TcpSocket> AcceptWithin(boost::asio::ip::tcp::acceptor& acceptor,
                                             boost::asio::io_context& onto,
                                             std::chrono::milliseconds limit) {
  if (!ReadableWithin(acceptor.native_handle(), limit)) return std::nullopt;
  boost::system::error_code ec;
  TcpSocket s = acceptor.accept(onto, ec);
  if (ec) return std::nullopt;
  return s;
}

// Reads exactly n bytes, each wait bounded by the limit; what arrived when it stopped.
inline std::string ReadBytes(TcpSocket& s, std::size_t n,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n && ReadableWithin(s.native_handle(), limit)) {
    boost::system::error_code ec;
    got += s.read_some(boost::asio::buffer(out.data() + got, n - got), ec);
    if (ec) break;
  }
  out.resize(got);
  return out;
}

// True when the peer ended the connection within the limit; data still arriving is skipped.
inline bool SeesEnd(TcpSocket& s, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char scratch[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() < 0 || !ReadableWithin(s.native_handle(), left)) return false;
    boost::system::error_code ec;
    s.read_some(boost::asio::buffer(scratch), ec);
    if (ec) return true;
  }
}

class DataChannelTest : public ::testing::Test {
 protected:
  struct Pki {
    std::string caPem;
    devcloud::CertifiedKey server;
    devcloud::CertifiedKey device;
  };

  static void SetUpTestSuite() {
    auto ca = devcloud::CertificateAuthority::create();
    ASSERT_TRUE(ca) << ca.error().message();
    auto server = ca->issueLocalServer(devcloud::KeyKind::ecP256);
    ASSERT_TRUE(server) << server.error().message();
    auto device = ca->issueClient(devcloud::KeyKind::ecP256, "device-1");
    ASSERT_TRUE(device) << device.error().message();
    pki_ = new Pki{ca->certPem(), *server, *device};
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override { startCloud(); }

  // (Re)starts the cloud server; it always requires the device certificate.
  void startCloud(unsigned refuseStatus = 0) {
    cloud_.reset();
    WssServerOptions options;
    options.certificate = pki_->server;
    options.clientCAPem = pki_->caPem;
    options.refuseStatus = refuseStatus;
    auto started = WssServer::start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(started).value();
  }

  // Dialer settings with the device certificate, as a control session makes them.
  link::Dialer dialer(
      std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10)) {
    auto tls = ClientTLS(pki_->caPem, &pki_->device);
    EXPECT_TRUE(tls) << tls.error().message();
    return link::Dialer{tls ? *tls : nullptr, handshakeTimeout};
  }

  // Dials the cloud's data channel on the agent's thread.
  std::shared_ptr<link::WebSocket> dialCloud(link::Headers headers = {}) {
    return dialCloud(dialer(), std::move(headers));
  }
  std::shared_ptr<link::WebSocket> dialCloud(link::Dialer settings, link::Headers headers = {}) {
    auto dial = Finish(io_.spawn(link::DialWebSocket(
        link::Context::root(), std::move(settings), wssUrl() + "/agent/data", std::move(headers))));
    EXPECT_TRUE(dial.ok()) << dial.error.message();
    return dial.socket;
  }

  std::string wssUrl() const { return "wss://127.0.0.1:" + std::to_string(cloud_->port()); }

  WssConnection acceptCloud() {
    auto conn = cloud_->accept();
    if (!conn) {
      std::fprintf(stderr, "the cloud accepted no connection\n");
      std::abort();
    }
    return *conn;
  }

  static inline Pki* pki_ = nullptr;
  std::unique_ptr<WssServer> cloud_;
  IoThread io_;  // after the server: agent-side tasks end first
};

}  // namespace kestrel::testsupport
