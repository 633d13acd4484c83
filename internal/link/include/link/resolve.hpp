// Name lookups for dials. A numeric host (every local dial, and a cloud URL
// with an IP address) is parsed and never touches a resolver. A name goes to
// the system resolver, whose lookups cannot be cancelled: a dial stops
// waiting at its deadline or cancellation and leaves the lookup to finish
// for whoever else waits on it. So lookups are bounded instead: one lookup
// of a host at a time, shared by every dial that waits for it, on a small
// fixed number of threads with a queue behind them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/error.hpp"

namespace kestrel::link {

using Addresses = std::vector<boost::asio::ip::address>;
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// Where names are looked up. lookup may call done on any thread, at any
// time (before it returns too), or never; it is called only for names, never
// for numeric hosts. The done of resolve holds its waiter only weakly, so a
// lookup that outlives its waiters keeps none of their descriptors.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void lookup(const std::string& host,
                      std::function<void(Result<Addresses>)> done) const = 0;
};

// The system's resolver: the addresses of host for TCP (getaddrinfo).
// Blocks for as long as the resolver configuration lets it.
Result<Addresses> LookUpHost(const std::string& host);

// Starts body on a detached thread; the error when no thread can be made.
Error StartThread(std::function<void()> body);

// How the system resolver runs its lookups. Tests replace the pieces.
struct LookupThreads {
  // The most lookup threads at once; a thread ends when no lookup is queued.
  std::size_t count = 2;
  std::function<Result<Addresses>(const std::string& host)> lookUp = LookUpHost;
  std::function<Error(std::function<void()> body)> start = StartThread;
};

// The system resolver with its own threads. Make one for the process and
// share it: the bound on lookups and threads holds per resolver.
std::shared_ptr<const Resolver> SystemResolver(LookupThreads threads = {});

// The addresses of host for port: parsed when host is an IP address,
// otherwise from resolver. Ends with operation_aborted as soon as the
// awaiting thread is cancelled, whatever the lookup has answered by then,
// leaving the lookup to finish on its own.
boost::asio::awaitable<Result<Endpoints>> Resolve(std::shared_ptr<const Resolver> resolver,
                                                  std::string host, std::string port);

}  // namespace kestrel::link
