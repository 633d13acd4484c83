// Listeners on 127.0.0.1: opening one, and the one accept loop every
// listener of the cloud runs. A failed accept never makes the loop spin:
// out of descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM),
// or failing for any reason of its own, the listener waits before it tries
// again, 10 ms doubling to 1 s, and logs once per run of failures; an error
// the kernel passes on from a connection that died in the queue is retried
// at once, since the next accept takes a different connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "devcloud/cloud.hpp"
#include "link/context.hpp"
#include "link/error.hpp"

namespace kestrel::devcloud {

struct ListenOptions {
  std::uint16_t port = 0;  // 0: an ephemeral port
  // When port is taken, take an ephemeral one instead of failing.
  bool anyPortIfTaken = false;
  // SO_RCVBUF, inherited by every accepted socket (0: the system's default).
  int receiveBufferBytes = 0;
};

// A listening socket on 127.0.0.1, on a strand of io.
link::Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> OpenListener(
    boost::asio::io_context& io, const ListenOptions& options);

using AcceptResult = std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>;
// One accept; tests stand in for the acceptor with failures of their choice.
using AcceptOne = std::function<boost::asio::awaitable<AcceptResult>()>;

struct AcceptBackoff {
  std::chrono::steady_clock::duration first = std::chrono::milliseconds(10);
  std::chrono::steady_clock::duration max = std::chrono::seconds(1);
  // Waits out one pause; false when ctx ended first. Tests record the pauses.
  std::function<boost::asio::awaitable<bool>(link::ContextPtr, std::chrono::steady_clock::duration)>
      wait = link::SleepFor;
};

// Whether an accept error belongs to the connection it would have returned
// rather than to the listener.
bool ConnectionError(const boost::system::error_code& ec);

// Accepts until ctx ends and hands every connection to serve. `name` is the
// listener in the log line that starts a run of failures.
boost::asio::awaitable<void> AcceptLoop(link::ContextPtr ctx, std::string name, AcceptOne accept,
                                        std::function<void(boost::asio::ip::tcp::socket)> serve,
                                        LogLine log, AcceptBackoff backoff = {});

// acceptLoop on a real listener, each accepted socket on a strand of its
// own over io; closes the listener once ctx ends.
boost::asio::awaitable<void> ServeListener(link::ContextPtr ctx,
                                           std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                           boost::asio::io_context::executor_type io,
                                           std::function<void(boost::asio::ip::tcp::socket)> serve,
                                           LogLine log);

}  // namespace kestrel::devcloud
