// The devices the cloud knows: how each was provisioned, whether and with
// which certificate it enrolled, and the target table the cloud believes it
// has. Owns the enrollment rules. Not thread-safe: the cloud guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "devcloud/wire.hpp"
#include "link/error.hpp"
#include "link/json_record.hpp"

namespace kestrel::devcloud {

inline constexpr std::string_view deviceProvisioned = "provisioned";
inline constexpr std::string_view deviceEnrolled = "enrolled";
inline constexpr std::string_view deviceDecommissioned = "decommissioned";

struct DeviceRecord {
  std::string DeviceID;
  std::string SerialNumber;
  std::string TokenHash;  // SHA-256 of the bootstrap token; the token itself is not kept
  std::string State;      // one of the three above
  std::optional<link::json::IntMap> Targets;
  std::int64_t TargetPolicyVersion = 0;
  std::string CSR;          // the request the device enrolled with
  std::string Certificate;  // the certificate it was given
  std::string Fingerprint;  // of Certificate
};

// The cloud's state file.
struct CloudState {
  std::int64_t Port = 0;
  std::vector<DeviceRecord> Devices;
};

constexpr auto jsonFields(link::json::Tag<DeviceRecord>) {
  using link::json::Field;
  return std::tuple{Field("deviceId", &DeviceRecord::DeviceID),
                    Field("serialNumber", &DeviceRecord::SerialNumber),
                    Field("tokenHash", &DeviceRecord::TokenHash),
                    Field("state", &DeviceRecord::State),
                    Field("targets", &DeviceRecord::Targets),
                    Field("targetPolicyVersion", &DeviceRecord::TargetPolicyVersion),
                    Field("csr", &DeviceRecord::CSR),
                    Field("certificate", &DeviceRecord::Certificate),
                    Field("fingerprint", &DeviceRecord::Fingerprint)};
}

constexpr auto jsonFields(link::json::Tag<CloudState>) {
  return std::tuple{link::json::Field("port", &CloudState::Port),
                    link::json::Field("devices", &CloudState::Devices)};
}

// What an activation request comes to: the HTTP status, the identity for a
// 200, and the line to log.
struct ActivationOutcome {
  int status = 403;
  Identity identity;
  std::string logLine;
  bool changed = false;  // the registry changed and should be saved
};

class Registry {
 public:
  Registry() = default;
  explicit Registry(CloudState state) : state_(std::move(state)) {}

  // A new device with a fresh id, waiting for its bootstrap token.
  link::Result<std::string> provision(std::string serialNumber, std::string bootstrapToken,
                                      link::json::IntMap targets);

  // Enrollment: a known, unused token with its device's serial number gets
  // the request signed; the same token with the same request again gets the
  // same identity; everything else is refused with 403.
  ActivationOutcome activate(const ActivationRequest& request, const CertificateAuthority& ca);

  // Enrolls a device directly with a certificate for an existing key, for
  // callers that prepare the device's identity files themselves.
  link::Result<std::string> certify(const std::string& deviceId, std::string_view keyPem,
                                    const CertificateAuthority& ca);

  DeviceRecord* find(std::string_view deviceId);
  const DeviceRecord* find(std::string_view deviceId) const;
  // The enrolled device a certificate was issued to.
  const DeviceRecord* byFingerprint(std::string_view fingerprint) const;

  const CloudState& state() const noexcept { return state_; }
  CloudState& state() noexcept { return state_; }

 private:
  CloudState state_;
};

}  // namespace kestrel::devcloud
