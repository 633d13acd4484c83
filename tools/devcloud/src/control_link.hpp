// One device's control connection once upgraded: the reader that hands on
// each message, the one writer that sends queued messages in order, the
// pause tests use to stop reading, the drop that closes it without a close
// frame, and the close code the device ended it with.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/error.hpp"

namespace kestrel::devcloud {

class Connection;

class ControlLink : public std::enable_shared_from_this<ControlLink> {
 public:
  struct Outgoing {
    std::string payload;
    bool binary = false;
    std::function<void(link::Error)> done;  // once written or failed; may be empty
  };

  // How the connection ended.
  struct Ending {
    std::optional<int> closeCode;     // set when the device sent a close frame
    boost::system::error_code error;  // the read error otherwise
    bool dropped = false;             // ended from this side (drop, replacement, stop)
  };

  using OnMessage = std::function<void(std::string payload, bool binary)>;

  ControlLink(std::shared_ptr<Connection> connection, std::string deviceId, std::uint64_t number);

  // Reads and writes until the connection ends; onMessage runs on the
  // connection's strand, one message at a time.
  boost::asio::awaitable<Ending> run(OnMessage onMessage);

  // From any thread. A message sent once the writer has ended fails at once.
  void send(Outgoing message);
  // Sends and blocks the calling thread until the message is written or
  // fails, at most timeout; never call it on the cloud's own threads.
  link::Error sendAndWait(std::string payload, bool binary, std::chrono::milliseconds timeout);
  void setPaused(bool paused);
  void drop();

  const std::string& deviceId() const noexcept { return deviceId_; }
  std::uint64_t number() const noexcept { return number_; }

 private:
  boost::asio::awaitable<Ending> readAll(OnMessage onMessage);
  boost::asio::awaitable<void> writeAll();
  boost::asio::awaitable<void> wakeAtEnd();

  const std::shared_ptr<Connection> connection_;
  const boost::asio::any_io_executor executor_;  // the connection's strand
  const std::string deviceId_;
  const std::uint64_t number_;
  // Everything below belongs to the strand.
  std::deque<Outgoing> queue_;
  boost::asio::steady_timer wake_;    // the writer waits on it for the queue
  boost::asio::steady_timer resume_;  // a paused reader waits on it
  bool paused_ = false;
  bool closed_ = false;
};

}  // namespace kestrel::devcloud
