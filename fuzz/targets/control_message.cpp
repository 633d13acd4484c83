// A control message as the cloud could send it: decoded, re-encoded and
// decoded again to the same record, then put through command verification
// with a frozen clock, once with the signature it carries and once signed
// over its re-encoding by the key the verifier trusts.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/base64.hpp"
#include "link/openssl.hpp"
#include "link/records.hpp"
#include "link/verify.hpp"
#include "support/check.hpp"

namespace {

using namespace kestrel;
using fuzz::check;

constexpr std::int64_t frozenNow = 1700000000000;
constexpr const char* deviceId = "device-0001";

// Made on the first call and kept for the process, so sign() and the verifier use the same key.
// Another process gets another key.
EVP_PKEY* signingKey() {
  static EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
  return key;
}

// Signs in two passes: the first, without a buffer, asks for the largest size, and the second
// writes the signature and its true size, to which sig is then cut. A 2048-bit key gives 256
// bytes, or 344 Base64 characters.
std::string sign(const std::string& text) {
  link::ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  check(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, signingKey(),
                              nullptr) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &size, nullptr, 0) == 1,
        "signing set up");
  std::string sig(size, '\0');
  check(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1,
        "signing");
  sig.resize(size);
  return link::EncodeBase64(sig);
}

bool samePolicy(const link::TargetPolicy& a, const link::TargetPolicy& b) {
  return a.Version == b.Version && a.Targets == b.Targets;
}

bool sameCommand(const link::Command& a, const link::Command& b) {
  if (a.ID != b.ID || a.DeviceID != b.DeviceID || a.Action != b.Action ||
      a.ExpiresAt != b.ExpiresAt || a.TargetPolicy.has_value() != b.TargetPolicy.has_value()) {
    return false;
  }
  // Both sides have a policy or neither has, as checked above, so testing a alone is enough before
  // reading both.
  return !a.TargetPolicy || samePolicy(*a.TargetPolicy, *b.TargetPolicy);
}

bool sameMessage(const link::Message& a, const link::Message& b) {
  if (a.Type != b.Type || a.SessionID != b.SessionID || a.TargetPort != b.TargetPort ||
      a.Nonce != b.Nonce || a.Signature != b.Signature ||
      a.Command.has_value() != b.Command.has_value()) {
    return false;
  }
  // As in sameCommand, presence was compared above, so b has a command whenever a has.
  return !a.Command || sameCommand(*a.Command, *b.Command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto decoded = link::DecodeMessage(payload);
  if (!decoded) {
    check(!decoded.error().message().empty(), "a failed decode says why");
    return 0;
  }
  const link::Message& msg = *decoded;

  std::string encoded = link::EncodeJSON(msg);
  auto again = link::DecodeMessage(encoded);
  check(again.ok(), "the re-encoding decodes");
  check(sameMessage(msg, *again), "the re-encoding decodes to the same record");
  check(link::EncodeJSON(*again) == encoded, "re-encoding is stable");

  auto clock = [] { return frozenNow; };
  // Both ends of the window count: an expiry of 1700000000000 or 1700000060000 passes,
  // 1700000060001 does not.
  const bool obeyable = msg.Command && msg.Command->DeviceID == deviceId &&
                        !msg.Command->ID.empty() && msg.Command->ExpiresAt >= frozenNow &&
                        msg.Command->ExpiresAt <= frozenNow + 60000;
  link::Error asSent = link::VerifyCommand(deviceId, signingKey(), msg, clock);
  // Holds in one direction only: a command that is not obeyable must fail, while an obeyable one
  // may still fail for its signature.
  check(!asSent.ok() || obeyable, "only a current command for this device verifies");
  // Only the key's holder can sign, and the fuzzer does not hold it.
  check(!asSent.ok(), "a signature the fuzzer made never verifies");

  if (obeyable) {
    link::Message resigned = msg;
    // The signature covers the JSON of the command alone, not of the message around it. resigned
    // is a copy, so msg keeps the signature it came with.
    resigned.Signature = sign(link::EncodeJSON(*msg.Command));
    link::Error err = link::VerifyCommand(deviceId, signingKey(), resigned, clock);
    check(err.ok(), "a command signed over its re-encoding verifies");
    // A signature covers the exact bytes: any other command fails with it.
    resigned.Command->ExpiresAt -= 1;
    // An expiry of 1700000030000 is now 1700000029999, still inside the window, so only the
    // signature can fail it. An expiry equal to frozenNow drops just below the window and is also
    // out of date.
    check(!link::VerifyCommand(deviceId, signingKey(), resigned, clock).ok(),
          "the signature does not cover a changed command");
  }
  return 0;
}
