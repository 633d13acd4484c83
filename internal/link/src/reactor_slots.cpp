#include "link/reactor_slots.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <vector>

namespace kestrel::link {

void reserveReactorSlots(const boost::asio::any_io_executor& ex, std::size_t count) {
  using boost::asio::ip::tcp;
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tcp::socket s(ex);
    boost::system::error_code ec;
    // Opening registers the socket with the reactor, which takes a record
    // from its pool or makes one; closing them all returns every record.
    s.open(tcp::v4(), ec);
    if (ec) break;
    sockets.push_back(std::move(s));
  }
}

}  // namespace kestrel::link
