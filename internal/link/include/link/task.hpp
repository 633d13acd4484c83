// Starting tasks and racing them so that no exception vanishes. Failures
// are reported as values; an exception that escapes a task is a bug or
// resource exhaustion, and carrying on after one would leave the agent in an
// unknown state. So it ends the process with one log line naming it and
// exit status 70 (EX_SOFTWARE), nothing else run. Not status 1: that one
// means a stop that needs an administrator, which the service manager must
// not undo, while a fault like this one is passing and a fresh process
// mends it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrel::link {

// Logs "unexpected exception TYPE: WHAT" and exits with status 70 at once.
[[noreturn]] void dieOfException(std::exception_ptr e) noexcept;

// Starts task on ex. Nothing waits for it; an exception that escapes it ends
// the process through dieOfException.
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

// What a branch of race yields: its value, or std::monostate for void.
template <class T>
using RaceSlot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<RaceSlot<T>>> raceBranch(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace detail

// Runs a and b side by side; the first to finish wins, and the other is
// cancelled and awaited. Unlike Asio's || operator, which drops an exception
// from one branch when the other succeeds, an exception from either branch
// is rethrown here.
template <class A, class B>
boost::asio::awaitable<std::variant<RaceSlot<A>, RaceSlot<B>>> race(boost::asio::awaitable<A> a,
                                                                    boost::asio::awaitable<B> b) {
  namespace net = boost::asio;
  auto ex = co_await net::this_coro::executor;
  auto [order, errorA, resultA, errorB, resultB] =
      co_await net::experimental::make_parallel_group(
          net::co_spawn(ex, detail::raceBranch(std::move(a)), net::deferred),
          net::co_spawn(ex, detail::raceBranch(std::move(b)), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::deferred);
  if (errorA) std::rethrow_exception(errorA);
  if (errorB) std::rethrow_exception(errorB);
  using Out = std::variant<RaceSlot<A>, RaceSlot<B>>;
  if (order[0] == 0) co_return Out(std::in_place_index<0>, std::move(*resultA));
  co_return Out(std::in_place_index<1>, std::move(*resultB));
}

}  // namespace kestrel::link
