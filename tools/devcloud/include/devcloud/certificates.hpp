// What the cloud needs to know about a certificate: its PEM text and the
// SHA-256 fingerprint of its DER, by which a client certificate is mapped to
// the device it was issued to.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "link/error.hpp"

namespace kestrel::devcloud {

// Lower-case hex SHA-256 of the certificate's DER encoding.
std::string Fingerprint(X509* cert);
// The same for the first certificate of a PEM text.
link::Result<std::string> FingerprintPem(std::string_view pem);

std::string ToPem(X509* cert);

}  // namespace kestrel::devcloud
