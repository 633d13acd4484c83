// The parts a running cloud is made of, in the order they are built and
// torn down: identity (PKI, CA, command signer, TLS settings), the task
// group, the io_context and its threads, the device table, and the serving
// parts over them. Each part guards its own state; only Cloud and TestHooks
// reach in here, to call the parts.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "control_endpoint.hpp"
#include "devcloud/certificate_authority.hpp"
#include "devcloud/cloud.hpp"
#include "devcloud/commands.hpp"
#include "devcloud/task_group.hpp"
#include "device_table.hpp"
#include "exposed_ports.hpp"
#include "https_port.hpp"
#include "link/error.hpp"
#include "relay_broker.hpp"
#include "upgrade_refusals.hpp"

namespace kestrel::devcloud {

struct CloudParts {
  // Builds the parts and starts serving.
  static link::Result<std::unique_ptr<CloudParts>> start(Options options);
  CloudParts(Options o, Pki p, CertificateAuthority c);
  ~CloudParts();
  CloudParts(const CloudParts&) = delete;
  CloudParts& operator=(const CloudParts&) = delete;

  // Cancels and waits for every task, then joins the threads; idempotent.
  void stop();

  const Options options;
  const LogLine log;
  const Pki pki;
  const CertificateAuthority ca;
  const CommandSigner signer;
  // Outlives the io_context, whose tasks' TLS streams were made from it.
  std::shared_ptr<boost::asio::ssl::context> tls =
      std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  TaskGroup tasks;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  // What holds sockets or timers (the table's control links, the broker's
  // waiting users) is made after the io_context, so it goes before it.
  DeviceTable devices;
  UpgradeRefusals refusals;
  RelayBroker relays;
  ExposedPorts exposed;
  ControlEndpoint control;
  HttpsPort https;
  std::uint16_t port = 0;

 private:
  link::Error listen();
  std::once_flag stopped_;
};

}  // namespace kestrel::devcloud
