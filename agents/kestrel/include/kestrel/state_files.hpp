// Names of the files in the state directory.
#pragma once

namespace kestrel::stateFiles {

inline constexpr const char* identity = "identity.json";
inline constexpr const char* deviceKey = "device.key";
inline constexpr const char* deviceCsr = "device.csr";
inline constexpr const char* deviceCert = "device.pem";
inline constexpr const char* targetPolicy = "target-policy.json";
inline constexpr const char* stopMarker = "stopped.json";

}  // namespace kestrel::stateFiles
