// tinyproxy, a real HTTP proxy, as a child process on 127.0.0.1: the test
// writes its configuration (the ports it may CONNECT to, optional Basic
// credentials) and reads its log from standard output.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child_process.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::testsupport {

inline constexpr const char* tinyproxyBinary = "/usr/bin/tinyproxy";

struct tinyproxyOptions {
  std::uint16_t port = 0;                   // 0: any unused one
  std::vector<std::uint16_t> connectPorts;  // the only ports CONNECT may reach
  std::string user;                         // with password: BasicAuth
  std::string password;
};

class tinyproxy {
 public:
  static bool installed() { return ::access(tinyproxyBinary, X_OK) == 0; }

  // Writes the configuration into dir and starts the proxy; null, with
  // why set, when it did not come up within the bound.
  static std::unique_ptr<tinyproxy> start(const std::string& dir, tinyproxyOptions options,
                                          std::string& why) {
    const std::uint16_t port = options.port != 0 ? options.port : UnusedLoopbackPort();
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 32\n";
    for (auto p : options.connectPorts) conf += "ConnectPort " + std::to_string(p) + "\n";
    if (!options.user.empty()) conf += "BasicAuth " + options.user + " " + options.password + "\n";
    const std::string path = dir + "/tinyproxy.conf";
    WriteText(path, conf);
    auto proxy = std::unique_ptr<tinyproxy>(new tinyproxy(port, path));
    if (!proxy->process_.waitForLine("Accepting connections", std::chrono::seconds(10))) {
      why = "tinyproxy did not start:\n" + proxy->process_.transcript();
      return nullptr;
    }
    return proxy;
  }

  std::uint16_t port() const { return port_; }

  // The CONNECT requests logged so far, once the log has been quiet for a
  // moment: "CONNECT host:port HTTP/1.1" each.
  std::vector<std::string> connects() {
    while (process_.readLine(std::chrono::milliseconds(200))) {
    }
    std::vector<std::string> out;
    const std::string& log = process_.transcript();
    const std::string mark = "): CONNECT ";
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      out.push_back(log.substr(at + 3, log.find('\n', at) - at - 3));
    }
    return out;
  }

  const std::string& log() const { return process_.transcript(); }

 private:
  tinyproxy(std::uint16_t port, const std::string& conf)
      : port_(port),
        process_(tinyproxyBinary, {"-d", "-c", conf}, "", ChildProcess::capture::both) {}

  std::uint16_t port_;
  ChildProcess process_;
};

}  // namespace kestrel::testsupport
