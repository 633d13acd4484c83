// The one HTTPS request of enrollment: a JSON POST to the cloud under one
// deadline, never following redirects, reading at most the first 32768 bytes
// of a successful response's body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "link/context.hpp"
#include "link/error.hpp"
#include "link/proxy.hpp"
#include "link/resolve.hpp"

namespace kestrel {

inline constexpr std::size_t maxActivationBody = 32768;
// The most the status line and headers (and any line of a chunked body) may take.
inline constexpr std::size_t maxActivationHead = 65536;

struct activationReply {
  int status = 0;
  std::string
      body;  // the first maxActivationBody bytes at most; not read for a status of 300 or more
};

// POSTs body as application/json to url (https) over a new connection with
// tls, and closes that connection before returning. limit covers everything
// from connecting to the end of the body; ending ctx aborts at once. With a
// proxy, the connection is a tunnel through it.
boost::asio::awaitable<link::Result<activationReply>> postActivation(
    link::ContextPtr ctx, std::shared_ptr<boost::asio::ssl::context> tls, std::string url,
    std::string body, std::chrono::steady_clock::duration limit,
    std::shared_ptr<const link::Resolver> resolver = link::SystemResolver(),
    std::optional<link::Proxy> proxy = std::nullopt);

}  // namespace kestrel
