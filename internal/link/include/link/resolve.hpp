// Name lookups for dials. A numeric host (every local dial, and a cloud URL
// with an IP address) is parsed and never touches a resolver. A name is
// looked up on a thread of its own, because the C library's lookup cannot be
// cancelled and Asio's resolver runs every lookup on one private thread, one
// after another: a dial stops waiting at its deadline or cancellation, and
// whatever the lookup yields later is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/error.hpp"

namespace kestrel::link {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// Where names are looked up. lookup may call done on any thread, at any
// time, or never; it is called only for names, never for numeric hosts.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void lookup(const std::string& host, const std::string& port,
                      std::function<void(Result<Endpoints>)> done) const = 0;
};

// The system's resolver (getaddrinfo, TCP), one thread per lookup.
std::shared_ptr<const Resolver> systemResolver();

// The addresses of host for port: parsed when host is an IP address,
// otherwise from resolver. Ends with operation_aborted as soon as the
// awaiting thread is cancelled, whatever the lookup has answered by then,
// leaving the lookup to finish on its own.
boost::asio::awaitable<Result<Endpoints>> resolve(std::shared_ptr<const Resolver> resolver,
                                                  std::string host, std::string port);

}  // namespace kestrel::link
