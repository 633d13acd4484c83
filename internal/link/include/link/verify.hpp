// The decision whether a signed command received on the control channel may
// be obeyed: addressed to this device, inside its time window, and signed
// over its compact encoding by the holder of the given RSA key.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>

#include "link/error.hpp"
#include "link/records.hpp"

namespace kestrel::link {

// Milliseconds since the Unix epoch, whole, from the wall clock.
std::int64_t WallClockMillis();

// An empty Error when msg's command may be obeyed. key is borrowed. The
// clock is read twice, once for each end of the window.
Error VerifyCommand(const std::string& deviceId, EVP_PKEY* key, Message msg,
                    const std::function<std::int64_t()>& nowMillis = WallClockMillis);

}  // namespace kestrel::link
