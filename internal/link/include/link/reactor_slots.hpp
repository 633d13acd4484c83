// Making the reactor's bookkeeping for sockets ahead of a burst.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace kestrel::link {

// Has the io_context's reactor hold at least `count` free registration
// records, allocated together now. The reactor keeps one record per socket
// it has ever had open at once, pooled and never freed; made one by one
// during a burst of connections, each lands between that connection's
// buffers and, once the burst is over, keeps a whole page of the heap in
// memory that would otherwise go back. Made together, they share a few
// pages. Opens and closes up to `count` sockets, none when this io_context
// has had as many reserved before; stops early when the process has no more
// descriptors.
void reserveReactorSlots(const boost::asio::any_io_executor& ex, std::size_t count);

}  // namespace kestrel::link
