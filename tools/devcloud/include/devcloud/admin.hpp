// The operator's way into a running cloud: a plain HTTP endpoint on
// 127.0.0.1 that takes the admin token as a bearer credential, and the
// client the command line uses to reach it.
//
//   GET  /admin/status                      the devices, as text
//   POST /admin/disable                     {"deviceId"}          (empty: the default device)
//   POST /admin/decommission                {"deviceId"}
//   POST /admin/update-targets              {"deviceId","version","targets"}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "devcloud/cloud.hpp"
#include "link/error.hpp"
#include "link/json_record.hpp"

namespace kestrel::devcloud {

struct AdminRequest {
  std::string DeviceID;
  std::int64_t Version = 0;
  std::optional<link::json::IntMap> Targets;
};

constexpr auto jsonFields(link::json::Tag<AdminRequest>) {
  using link::json::Field;
  return std::tuple{Field("deviceId", &AdminRequest::DeviceID),
                    Field("version", &AdminRequest::Version),
                    Field("targets", &AdminRequest::Targets)};
}

class AdminServer {
 public:
  // Listens on 127.0.0.1:port (0: ephemeral) and serves on a thread of its own.
  static link::Result<std::unique_ptr<AdminServer>> start(Cloud& cloud, std::string token,
                                                          std::uint16_t port = 0);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  std::uint16_t port() const;
  void stop();

  struct Impl;

 private:
  explicit AdminServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct AdminReply {
  int status = 0;
  std::string body;
};

// One request to the admin endpoint on 127.0.0.1:port, bounded by 15 seconds.
link::Result<AdminReply> SendAdminRequest(std::uint16_t port, const std::string& token,
                                          const std::string& method, const std::string& target,
                                          const std::string& body = "");

// The status of every device as the operator reads it.
std::string FormatStatus(const std::vector<DeviceStatus>& devices, const std::string& url);

}  // namespace kestrel::devcloud
