// Relays between the users of exposed ports and their devices: for each
// user, an "open" on the device's control connection and a bounded wait for
// the data channel that names its session and nonce; the data channel
// endpoint at /agent/data, which claims that wait; and the relay itself, the
// link library's Transfer between the user's TCP connection and a Stream
// over the data channel, until either side ends or a new target table cuts it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connection.hpp"
#include "devcloud/cloud.hpp"
#include "devcloud/task_group.hpp"
#include "devcloud/test_hooks.hpp"
#include "device_table.hpp"
#include "link/context.hpp"
#include "link/json.hpp"
#include "upgrade_refusals.hpp"

namespace kestrel::devcloud {

class RelayBroker {
 public:
  RelayBroker(TaskGroup& tasks, DeviceTable& devices, UpgradeRefusals& refusals, LogLine log,
              std::chrono::milliseconds openTimeout);
  RelayBroker(const RelayBroker&) = delete;
  RelayBroker& operator=(const RelayBroker&) = delete;

  // A user connected to an exposed port of the device: asks it for a data
  // channel and keeps the user waiting for it.
  void requestRelay(const std::string& deviceId, std::int64_t targetPort,
                    boost::asio::ip::tcp::socket user);
  // The device's control connection ended: its users still waiting are let go.
  void dropPending(const std::string& deviceId);
  // The device's relays to ports its new table does not hold end.
  void cutRelays(const std::string& deviceId, const link::json::IntMap& table);

  // An upgrade request at /agent/data; relays until either side ends.
  boost::asio::awaitable<void> serveData(std::shared_ptr<Connection> c, HttpRequest req);

  std::uint64_t dataChannels() const;         // accepted
  std::uint64_t refusedDataChannels() const;  // answered with an error status
  std::size_t activeRelays() const;
  std::size_t activeRelays(const std::string& deviceId) const;
  std::optional<DataRequest> lastDataRequest() const;
  bool waitForDataChannels(std::uint64_t count, std::chrono::milliseconds timeout);
  bool waitForActiveRelays(std::size_t count, std::chrono::milliseconds timeout);

 private:
  // A user waiting for its data channel.
  struct PendingOpen {
    std::string deviceId;
    std::int64_t targetPort = 0;
    std::string nonce;
    std::string client;  // the user's address, for log lines
    std::shared_ptr<boost::asio::ip::tcp::socket> user;
    link::ContextPtr wake;  // cancelled when claimed, let go, or at stop
    bool claimed = false;   // guarded by mutex_
  };

  struct Relay {
    std::string deviceId;
    std::int64_t targetPort = 0;
    link::ContextPtr ctx;  // cancelling it cuts the relay
  };

  boost::asio::awaitable<void> awaitDataChannel(std::string deviceId, std::int64_t targetPort,
                                                boost::asio::ip::tcp::socket user);
  void letGo(const std::string& sessionId);

  TaskGroup& tasks_;
  DeviceTable& devices_;
  UpgradeRefusals& refusals_;
  const LogLine log_;
  const std::chrono::milliseconds openTimeout_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<PendingOpen>> pending_;  // by session id
  std::map<std::uint64_t, Relay> relays_;
  std::uint64_t nextRelay_ = 0;
  std::uint64_t dataAccepted_ = 0;
  std::uint64_t dataRefused_ = 0;
  std::optional<DataRequest> lastData_;
};

}  // namespace kestrel::devcloud
