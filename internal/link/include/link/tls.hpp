// TLS client settings for every connection to the cloud: trust only the CA
// bundle of the configuration, TLS 1.2 or later, and optionally present the
// device certificate. The server name is not part of the settings; whoever
// dials applies it to the stream with PrepareClientStream.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "link/error.hpp"
#include "link/openssl.hpp"

namespace kestrel::link {

// A client certificate chain (leaf first) with the leaf's private key.
struct KeyPair {
  std::vector<ossl::Cert> Chain;
  ossl::Pkey Key;
};

// Loads the certificate chain of certFile (every CERTIFICATE block, in order)
// and the first private key block of keyFile, and checks that the leaf holds
// the public half of that key. Nothing else about the certificate is tested.
Result<KeyPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile);

// New client settings. caFile is always read; certFile empty means no client
// certificate, and keyFile is then not opened. The settings keep the latest
// session the cloud gives, for ResumeSession.
Result<std::shared_ptr<boost::asio::ssl::context>> TLS(const std::string& caFile,
                                                       const std::string& certFile,
                                                       const std::string& keyFile);

// Offers the latest session of the stream's configuration for resumption,
// when the cloud gave one on an earlier connection (the control channel's,
// say); whether one was offered. A cloud that declines makes a full
// handshake of it.
bool ResumeSession(SSL* ssl);

// Some servers fail a handshake that offers a session instead of declining
// it (one that asks for client certificates without naming a session
// context, for one). After that the configuration offers no more sessions.
void ForgetSessions(SSL_CTX* settings);

// Makes a client stream about to handshake with host check the server
// certificate against it: a DNS name goes into the server name indication and
// is matched against the certificate's names; an IP literal is matched
// against its IP addresses and, as the TLS rules demand, not sent as a name.
Error PrepareClientStream(SSL* ssl, const std::string& host);

}  // namespace kestrel::link
