// Building and signing commands.
#include "devcloud/commands.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "devcloud/certificate_authority.hpp"
#include "devcloud/secrets.hpp"
#include "link/openssl.hpp"

namespace kestrel::devcloud {
namespace {

// Builds commands and wraps them in signed JSON messages that end in a newline. NewCommand gives a
// command its random ID and absolute expiry; CommandSigner::message then has signature sign the
// command's JSON and puts type, command and signature together. The Signing value picks a valid
// signature or a deliberately bad one: missing, made with another key, or altered.
std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key size in bits of a PEM private key, so a wrong-key signature has
// the right length and fails only at verification.
int keyBits(std::string_view keyPem) {
  auto bio = link::ossl::MemoryBio(keyPem);
  link::ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // An unreadable key counts as 0 bits, which otherKey treats like any size but 1024 and answers
  // with rsa2048.
  return key ? EVP_PKEY_get_bits(key.get()) : 0;
}

}  // namespace

link::Command NewCommand(std::string deviceId, std::string action,
                         std::chrono::milliseconds lifetime,
                         std::optional<link::TargetPolicy> targetPolicy) {
  link::Command c;
  c.ID = "cmd-" + RandomHex(8);
  c.DeviceID = std::move(deviceId);
  c.Action = std::move(action);
  // An absolute time in milliseconds on the system clock: made at 1,000,000 with a lifetime of
  // 30,000, the command expires at 1,030,000.
  c.ExpiresAt = nowMillis() + lifetime.count();
  c.TargetPolicy = std::move(targetPolicy);
  return c;
}

std::string MessageTypeFor(std::string_view action) {
  return action == "update-targets" ? "target-policy" : "lifecycle";
}

link::Result<std::string> CommandSigner::otherKey() const {
  // Held during key generation too, so concurrent first calls make one key between them. A failed
  // generation leaves the member empty and the next call tries again.
  std::lock_guard lock(mutex_);
  if (otherKeyPem_.empty()) {
    auto kind = keyBits(keyPem_) == 1024 ? KeyKind::rsa1024 : KeyKind::rsa2048;
    auto key = devcloud::GenerateKeyPem(kind);
    if (!key) return key.error();
    otherKeyPem_ = std::move(*key);
  }
  return otherKeyPem_;
}

link::Result<std::string> CommandSigner::signature(const link::Command& command,
                                                   Signing signing) const {
  // The signature covers the command's own JSON, not the message around it, so a change to that
  // encoding changes the signed bytes.
  const std::string bytes = link::EncodeJSON(command);
  switch (signing) {
    case Signing::missing: return std::string();
    case Signing::wrongKey: {
      auto other = otherKey();
      if (!other) return other.error();
      return devcloud::SignBase64(*other, bytes);
    }
    case Signing::corrupted: {
      auto sig = devcloud::SignBase64(keyPem_, bytes);
      if (!sig) return sig.error();
      // Swapping one Base64 letter for another changes six bits of the
      // signature but keeps it decodable and of the same length.
      char& c = (*sig)[sig->size() / 2];
      // An 'A' becomes 'B' and any other letter becomes 'A', so the result differs every time. The
      // middle, index 172 of 344, is well away from '=' padding.
      c = c == 'A' ? 'B' : 'A';
      return sig;
    }
    case Signing::valid: break;
  }
  return devcloud::SignBase64(keyPem_, bytes);
}

link::Result<std::string> CommandSigner::message(std::string type, const link::Command& command,
                                                 Signing signing) const {
  auto sig = signature(command, signing);
  if (!sig) return sig.error();
  link::Message m;
  m.Type = std::move(type);
  m.Command = command;
  m.Signature = std::move(*sig);
  return link::EncodeJSON(m) + "\n";
}

}  // namespace kestrel::devcloud
