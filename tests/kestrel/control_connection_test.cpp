// The socket options of the control connection, read back from the socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kestrel/control_session.hpp"
#include "link/dial.hpp"

namespace net = boost::asio;
using net::ip::tcp;

namespace kestrel {
namespace {

int option(tcp::socket& s, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(s.native_handle(), level, name, &value, &len), 0);
  return value;
}

TEST(ControlConnection, GivesUpOnUnacknowledgedDataAfter45SecondsAndKeepsKeepAlive) {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket control(io);
  control.connect(acceptor.local_endpoint());
  ASSERT_FALSE(link::TuneSocket(control, link::Peer::cloud));
  ASSERT_FALSE(tuneControlConnection(control));
  EXPECT_EQ(option(control, IPPROTO_TCP, TCP_USER_TIMEOUT), 45000);
  EXPECT_EQ(option(control, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(control, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(control, IPPROTO_TCP, TCP_KEEPINTVL), 15);

  // A data channel gets no user timeout: its relay's own deadlines end it.
  tcp::socket data(io);
  data.connect(acceptor.local_endpoint());
  ASSERT_FALSE(link::TuneSocket(data, link::Peer::cloud));
  EXPECT_EQ(option(data, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
}

}  // namespace
}  // namespace kestrel
