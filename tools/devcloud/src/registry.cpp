// Device records and the enrollment rules.
#include "devcloud/registry.hpp"

#include "devcloud/certificates.hpp"
#include "devcloud/secrets.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

// Keeps the device records in state_ and moves them to the enrolled state. provision adds a record
// holding only the hash of its bootstrap token; activate finds the record by that hash and signs
// the device's certificate request, while certify enrolls a known device directly from a key. Both
// store the certificate with its fingerprint, by which byFingerprint later recognises the device.
// No method takes a lock, so callers must serialize access, and activate sets changed when it has
// altered a record.
link::Result<std::string> Registry::provision(std::string serialNumber, std::string bootstrapToken,
                                              link::json::IntMap targets) {
  if (bootstrapToken.empty()) return link::Error::plain("a bootstrap token is required");
  DeviceRecord d;
  d.DeviceID = "dev-" + RandomHex(8);
  d.SerialNumber = std::move(serialNumber);
  d.TokenHash = Sha256Hex(bootstrapToken);
  d.State = std::string(deviceProvisioned);
  d.Targets = std::move(targets);
  state_.Devices.push_back(d);
  return d.DeviceID;
}

ActivationOutcome Registry::activate(const ActivationRequest& request,
                                     const CertificateAuthority& ca) {
  // Refusals below that set no status return the default one of ActivationOutcome.
  ActivationOutcome out;
  // Every record is compared, so the time taken tells nothing about which
  // token came close.
  const std::string hash = Sha256Hex(request.BootstrapToken);
  DeviceRecord* device = nullptr;
  for (auto& d : state_.Devices) {
    // The comparison has to stay first in the condition: with the null check in front, it would be
    // skipped after a match. If two records share a token, the first one wins.
    if (ConstantTimeEqual(hash, d.TokenHash) && device == nullptr) device = &d;
  }
  if (device == nullptr) {
    out.logLine = "Activation refused: unknown bootstrap token (serial number \"" +
                  request.SerialNumber + "\")";
    return out;
  }
  if (device->State == deviceDecommissioned) {
    out.logLine = "Activation refused: device " + device->DeviceID + " was decommissioned";
    return out;
  }
  if (request.SerialNumber != device->SerialNumber) {
    out.logLine = "Activation refused: serial number \"" + request.SerialNumber +
                  "\" does not match device " + device->DeviceID + " (\"" + device->SerialNumber +
                  "\")";
    return out;
  }
  if (device->State == deviceEnrolled) {
    // A device that repeats its request gets the stored certificate again. The empty check matters
    // after certify, which clears CSR: without it an empty request would equal the empty stored
    // one and be handed the identity.
    if (request.CSR.empty() || request.CSR != device->CSR) {
      out.logLine = "Activation refused: the bootstrap token of device " + device->DeviceID +
                    " was already used with another certificate request";
      return out;
    }
    out.status = 200;
    out.identity = Identity{device->DeviceID, device->Certificate};
    out.logLine = "Activation repeated: device " + device->DeviceID +
                  " sent the same request again and gets the same identity";
    return out;
  }
  // Signing and fingerprinting come before any change to the record, so a failure leaves it as it
  // was and the device can try again with the same token.
  auto certificate = ca.signRequest(request.CSR);
  if (!certificate) {
    out.status = 400;
    out.logLine = "Activation refused: invalid certificate request for device " + device->DeviceID +
                  ": " + certificate.error().message();
    return out;
  }
  auto print = FingerprintPem(*certificate);
  if (!print) {
    out.status = 500;
    out.logLine = "Activation failed: " + print.error().message();
    return out;
  }
  device->State = std::string(deviceEnrolled);
  device->CSR = request.CSR;
  device->Certificate = std::move(*certificate);
  device->Fingerprint = std::move(*print);
  out.status = 200;
  out.changed = true;
  // Read from the record, since certificate has been moved from by now.
  out.identity = Identity{device->DeviceID, device->Certificate};
  out.logLine =
      "Device " + device->DeviceID + " enrolled (serial number \"" + device->SerialNumber + "\")";
  return out;
}

link::Result<std::string> Registry::certify(const std::string& deviceId, std::string_view keyPem,
                                            const CertificateAuthority& ca) {
  DeviceRecord* device = find(deviceId);
  if (device == nullptr) return link::Error::plain("unknown device " + deviceId);
  // The serial number comes from the record, not from the caller.
  auto certificate = ca.certifyKey(keyPem, device->SerialNumber);
  if (!certificate) return certificate.error();
  auto print = FingerprintPem(*certificate);
  if (!print) return print.error();
  device->State = std::string(deviceEnrolled);
  // With no stored request, activate refuses further use of the bootstrap token while the device
  // is enrolled.
  device->CSR.clear();
  device->Certificate = *certificate;
  device->Fingerprint = std::move(*print);
  return certificate;
}

// The pointer leads into state_.Devices, so writes through it change the record itself. Do not
// keep it across provision, which appends to that container.
DeviceRecord* Registry::find(std::string_view deviceId) {
  for (auto& d : state_.Devices) {
    if (d.DeviceID == deviceId) return &d;
  }
  return nullptr;
}

const DeviceRecord* Registry::find(std::string_view deviceId) const {
  // Casting const away is sound here because the other overload modifies nothing.
  return const_cast<Registry*>(this)->find(deviceId);
}

const DeviceRecord* Registry::byFingerprint(std::string_view fingerprint) const {
  // A record that was never enrolled has no fingerprint set, so an empty one must not count as a
  // match. The state test below also excludes records that keep a fingerprint but are no longer
  // enrolled.
  if (fingerprint.empty()) return nullptr;
  for (const auto& d : state_.Devices) {
    if (d.State == deviceEnrolled && d.Fingerprint == fingerprint) return &d;
  }
  return nullptr;
}

}  // namespace kestrel::devcloud
