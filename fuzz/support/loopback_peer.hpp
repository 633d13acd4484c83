// An in-process TLS peer on 127.0.0.1 for the targets that feed raw bytes to
// the agent's network clients: it takes one connection, reads the client's
// HTTP request, answers with the fuzzer's bytes and then only drains the
// connection until the client lets go. Client and peer share one thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/tls_stream.hpp"

namespace kestrel::fuzz {

// What the peer sends once the request has arrived.
struct Answer {
  // A proper "101 Switching Protocols" for the request goes first.
  bool upgrade = false;
  // Sent as they are, but "@ACCEPT@" stands for the Sec-WebSocket-Accept
  // value the request calls for, so a fuzzer can complete an upgrade.
  std::string_view bytes;
  // This many more bytes follow: the last 64 of bytes over and over, so a
  // short input can make an endless line, header or body.
  std::size_t repeatedTail = 0;
};

// The answer a fuzz input describes: a first byte of 0xF0 or more asks for
// (byte - 0xEF) * 16 KiB of repeated tail; the rest is the bytes.
Answer answerFrom(const std::uint8_t* data, std::size_t size);

class LoopbackPeer {
 public:
  // The one peer of the process, made with its certificate on first use.
  static LoopbackPeer& instance();

  // scheme://127.0.0.1:<port><path>
  std::string url(std::string_view scheme, std::string_view path) const;
  // New client settings, made as the agent makes them, that trust the peer's
  // self-signed certificate. New for each run, so that no run resumes a
  // session of another and each input replays alone.
  std::shared_ptr<boost::asio::ssl::context> clientTls() const;

  // Runs client to its end while the peer serves one connection; when the
  // client is done the peer is stopped too. An exception from either is
  // rethrown.
  void run(boost::asio::awaitable<void> client, Answer answer);

 private:
  LoopbackPeer();
  boost::asio::awaitable<void> serve(Answer answer);
  void stop();

  boost::asio::io_context io_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<link::TlsStream> connection_;
  std::string caFile_;
};

}  // namespace kestrel::fuzz
