#include "link/reactor_slots.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

#include <vector>

namespace kestrel::link {
namespace {

// How many records an io_context's reactor is known to hold: they are never
// freed, so a later reserve of no more opens nothing.
class reservedSlots : public boost::asio::execution_context::service {
 public:
  using key_type = reservedSlots;
  static inline boost::asio::execution_context::id id;
  explicit reservedSlots(boost::asio::execution_context& owner) : service(owner) {}
  std::size_t count = 0;

 private:
  void shutdown() override {}
};

}  // namespace

void reserveReactorSlots(const boost::asio::any_io_executor& ex, std::size_t count) {
  using boost::asio::ip::tcp;
  auto& reserved = boost::asio::use_service<reservedSlots>(
      boost::asio::query(ex, boost::asio::execution::context));
  if (reserved.count >= count) return;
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
  reserved.count = std::max(reserved.count, sockets.size());
}

}  // namespace kestrel::link
