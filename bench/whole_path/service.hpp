// The service at the device end of every path: echo, sink and generator
// (see protocol.hpp), one thread per connection so that 128 idle forwards
// and a 1 GiB push are served alike.
#pragma once

#include <functional>
#include <memory>

#include "connection.hpp"

namespace kestrel::bench {

// Turns an accepted socket into a connection (a TLS server adds its
// handshake here, on the connection's own thread); nullptr drops it.
using Accept = std::function<std::unique_ptr<Connection>(UniqueFd)>;

// Serves connections from `listener` until the process is stopped or the
// listener is shut down (shutdown(2) from another thread).
void runService(UniqueFd listener, Accept accept);

void serveSession(Connection& c);

}  // namespace kestrel::bench
