// The cloud's one TLS port: its listener, each connection's TLS handshake
// and HTTP requests, the enrollment endpoint POST /api/v1/device-activations,
// and the hand-over of upgrades at /agent/control and /agent/data to their
// endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>

#include "connection.hpp"
#include "control_endpoint.hpp"
#include "devcloud/certificate_authority.hpp"
#include "devcloud/cloud.hpp"
#include "devcloud/task_group.hpp"
#include "device_table.hpp"
#include "link/error.hpp"
#include "relay_broker.hpp"

namespace kestrel::devcloud {

class HttpsPort {
 public:
  HttpsPort(boost::asio::io_context& io, TaskGroup& tasks,
            std::shared_ptr<boost::asio::ssl::context> tls, DeviceTable& devices,
            const CertificateAuthority& ca, ControlEndpoint& control, RelayBroker& relays,
            LogLine log);
  HttpsPort(const HttpsPort&) = delete;
  HttpsPort& operator=(const HttpsPort&) = delete;

  // Listens on 127.0.0.1 and serves until the cloud stops; the port listened on.
  link::Result<std::uint16_t> open(std::uint16_t port, int receiveBufferBytes);

 private:
  void accepted(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  boost::asio::awaitable<void> converse(std::shared_ptr<Connection> c);
  // Answers one activation request; true when the connection stays open.
  boost::asio::awaitable<bool> activate(std::shared_ptr<Connection> c, HttpRequest req);

  boost::asio::io_context& io_;
  TaskGroup& tasks_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  DeviceTable& devices_;
  const CertificateAuthority& ca_;
  ControlEndpoint& control_;
  RelayBroker& relays_;
  const LogLine log_;
};

}  // namespace kestrel::devcloud
