// The TLS settings of the cloud's port: the server certificate, and a
// request for a client certificate that lets the handshake finish without
// one, since enrollment shares the port with the agent's channels.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "devcloud/cloud.hpp"
#include "link/error.hpp"

namespace kestrel::devcloud {

link::Error configureServerTls(boost::asio::ssl::context& tls, const Pki& pki);

}  // namespace kestrel::devcloud
