// Serving one admitted "open" request end to end: the local target on the
// loopback interface, the data channel to the cloud for that relay session,
// and the relay between them until either side ends or the forward is
// cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "link/context.hpp"
#include "link/error.hpp"
#include "link/records.hpp"
#include "link/relay_buffers.hpp"
#include "link/stream.hpp"
#include "link/websocket.hpp"

namespace kestrel {

inline constexpr std::chrono::seconds localConnectTimeout{5};

struct forwardSettings {
  std::chrono::steady_clock::duration localConnect = localConnectTimeout;
  // How long one chunk may wait to be written to the local service: the
  // data channel's read limit, so a service that stopped reading frees its
  // slot as a silent cloud does.
  std::chrono::steady_clock::duration localWrite = std::chrono::seconds(120);
  link::StreamTimeouts channel;
  // Where the relay borrows its buffers; buffers of the relay's own when
  // none is given.
  std::shared_ptr<link::RelayBuffers> buffers;
};

// Whether a session identifier or nonce may go into a request header: no
// byte below 0x20 but the tab, and no DEL.
bool validSessionHeader(std::string_view value);

// The first "https://" of the cloud URL replaced by "wss://", then "/agent/data".
std::string dataChannelURL(std::string_view cloudURL);

// Connects to 127.0.0.1 on msg.TargetPort, opens the data channel at url
// (dataChannelURL of the cloud URL) through the session's dialer with the
// session's identifier and nonce, and relays until the relay ends or ctx
// does. Returns an error only when one of the two connections could not be
// opened, or when the identifier or nonce cannot be sent as a header (then
// before anything is dialled); logs nothing and leaves releasing the
// forward's slot to the caller.
boost::asio::awaitable<link::Error> forward(link::ContextPtr ctx,
                                            std::shared_ptr<const link::Dialer> dialer,
                                            std::string url, link::Message msg,
                                            forwardSettings settings = {});

}  // namespace kestrel
