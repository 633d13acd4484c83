// The device's private key ("device.key") and its certificate signing
// request ("device.csr"), both made once by enrollment.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "link/error.hpp"
#include "link/openssl.hpp"

namespace kestrel {

// A new ECDSA P-256 key as one SEC 1 "EC PRIVATE KEY" PEM block.
link::Result<std::string> generateDeviceKey();

// The key held by the first PEM block of a "device.key" file, whatever the
// block's type. No block at all is the stop "invalid device key"; a block
// that is not a SEC 1 EC private key is a plain error.
link::Result<link::ossl::Pkey> decodeDeviceKey(std::string_view content);

// A PKCS #10 request for key's public half, signed by key with ECDSA-SHA256,
// whose subject is commonName = serialNumber (no subject when it is empty),
// as one "CERTIFICATE REQUEST" PEM block.
link::Result<std::string> createSigningRequest(EVP_PKEY* key, const std::string& serialNumber);

}  // namespace kestrel
