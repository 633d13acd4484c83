// The TCP listeners on 127.0.0.1 through which users reach a device: one
// per target of each connected device, kept in step with its target table
// (a reconnecting device gets its ports back while they are free), and the
// extra ones tests open for an arbitrary port. Every user accepted on one is
// handed on with the device and the port it asks for.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devcloud/cloud.hpp"
#include "devcloud/task_group.hpp"
#include "device_table.hpp"
#include "link/context.hpp"
#include "link/error.hpp"

namespace kestrel::devcloud {

class ExposedPorts {
 public:
  using OnUser = std::function<void(const std::string& deviceId, std::int64_t targetPort,
                                    boost::asio::ip::tcp::socket user)>;

  ExposedPorts(boost::asio::io_context& io, TaskGroup& tasks, DeviceTable& devices, LogLine log,
               OnUser onUser);
  ExposedPorts(const ExposedPorts&) = delete;
  ExposedPorts& operator=(const ExposedPorts&) = delete;

  // Opens and closes the device's listeners to match the table the device
  // table says to expose, and publishes the result there.
  void sync(const std::string& deviceId);

  // A listener asking the device for targetPort, until the cloud stops.
  link::Result<std::uint16_t> exposeExtra(const std::string& deviceId, std::int64_t targetPort);

 private:
  struct Listener {
    ExposedPort port;
    link::ContextPtr ctx;  // cancelling it closes the listener
  };

  void serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::string deviceId,
             std::int64_t targetPort, link::ContextPtr ctx);

  boost::asio::io_context& io_;
  TaskGroup& tasks_;
  DeviceTable& devices_;
  const LogLine log_;
  const OnUser onUser_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Listener>> listeners_;                 // by device
  std::map<std::string, std::map<std::string, std::uint16_t>> lastPorts_;  // by device, target
};

}  // namespace kestrel::devcloud
