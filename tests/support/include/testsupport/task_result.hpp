// The result of a task under test, waited for with a bound: a task that does
// not finish within it aborts the test binary rather than hanging it, since
// its result would never come.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

namespace kestrel::testsupport {

// The result of a task running elsewhere (the agent's thread), which must
// finish within the limit.
template <class T>
T Finish(std::future<T> f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "task still running after %lld ms\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  return f.get();
}

// Runs task on io, on the calling thread, until io runs out of work or the
// limit passes; the task must have finished by then.
template <class T>
T RunFor(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run_for(limit);
  return Finish(std::move(f), std::chrono::milliseconds(0));
}

}  // namespace kestrel::testsupport
