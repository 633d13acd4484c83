// The server's store of TLS sessions for resumption, kept at one session per
// device: every connection hands its device a new session (one ticket) and
// the device offers only the newest it holds, so the session it had before
// is of no further use and is dropped as the new one is stored. Without
// this each data channel left a session behind (about 10 KiB with its
// client certificate) until the store's bound pushed it out, pushing out
// other devices' sessions with it. A session without a client certificate
// (enrollment) is never resumed and is not kept at all.
#pragma once

#include <openssl/ssl.h>

#include "link/error.hpp"

namespace kestrel::devcloud {

// Installs the rule on a context whose server session store is enabled.
// The context owns what the rule keeps and frees it with itself.
link::Error keepOneSessionPerDevice(SSL_CTX* ctx);

}  // namespace kestrel::devcloud
