// TLS client settings for tests, made the way the agent makes its own: the
// test CA as the only root, TLS 1.2 or later, peer verification on, and
// optionally a client certificate.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string_view>

#include "devcloud/certificate_authority.hpp"
#include "link/error.hpp"

namespace kestrel::testsupport {

link::Result<std::shared_ptr<boost::asio::ssl::context>> ClientTLS(
    std::string_view caPem, const devcloud::CertifiedKey* client = nullptr);

}  // namespace kestrel::testsupport
