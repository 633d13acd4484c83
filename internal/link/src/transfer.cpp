// The relay between a local TCP connection and a data channel, compiled once.
#include "link/transfer.hpp"

namespace kestrel::link {

template boost::asio::awaitable<TransferCounts> Transfer(boost::asio::ip::tcp::socket& a, Stream& b,
                                                         RelayBuffers& buffers);
template boost::asio::awaitable<TransferCounts> Transfer(TimedSocket& a, Stream& b,
                                                         RelayBuffers& buffers);
template boost::asio::awaitable<TransferCounts> Transfer(boost::asio::ip::tcp::socket& a,
                                                         Stream& b);
template boost::asio::awaitable<TransferCounts> Transfer(TimedSocket& a, Stream& b);

}  // namespace kestrel::link
