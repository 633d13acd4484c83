// An HTTPS/1.1 server on 127.0.0.1 with a port of the system's choosing, run
// on its own thread, for tests and the reference cloud. It records every
// request and answers each with what a handler returns; replies can stall
// after their headers, and client certificates can be required.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/error.hpp"

namespace kestrel::testsupport {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  HttpHeaders headers;  // as received, in order
  std::string body;
  std::string clientCertificate;  // the client's leaf certificate as PEM; empty when none

  // The first header of that name (any letter case); empty when there is none.
  std::string header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  HttpHeaders headers;  // Content-Length is added from body
  std::string body;
  // Sends the status line and headers only, then nothing more until the
  // client goes away or the server stops.
  bool stallBody = false;
  // Runs on the server's thread once the headers are on their way.
  std::function<void()> afterHeaders;
};

struct HttpsServerOptions {
  std::string certPem;      // the server's chain, leaf first
  std::string keyPem;       // its private key
  std::string clientCaPem;  // when set, clients must present a certificate from this CA
};

class HttpsServer {
 public:
  // Called on the server's thread for each request, one at a time.
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  static link::Result<std::unique_ptr<HttpsServer>> start(HttpsServerOptions options,
                                                          Handler handler);
  ~HttpsServer();  // stops: closes the listener and every connection, joins the thread
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const noexcept;
  std::string url() const;  // "https://127.0.0.1:<port>"

  std::vector<HttpRequest> requests() const;
  // Whether at least n requests arrived within bound.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds bound) const;

  struct State;

 private:
  explicit HttpsServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kestrel::testsupport
