// Command verification against a fixed clock and real RSA signatures.
#include "link/verify.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "devcloud/certificate_authority.hpp"
#include "link/base64.hpp"
#include "link/openssl.hpp"

namespace kestrel::link {
namespace {

using devcloud::KeyKind;

constexpr std::int64_t now = 1700000000000;
constexpr const char* deviceId = "d-7";

// A private key also holds its public half, so one PEM string can both sign a message and check
// it. The result is null when the PEM cannot be read.
ossl::Pkey publicKeyOf(const std::string& keyPem) {
  auto bio = ossl::MemoryBio(keyPem);
  return ossl::Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

class VerifyCommandTest : public ::testing::Test {
 protected:
  // One RSA key serves the whole suite, so the slow key generation runs once and not before each
  // test.
  static void SetUpTestSuite() {
    keyPem_ = new std::string(*devcloud::GenerateKeyPem(devcloud::KeyKind::rsa2048));
  }
  static void TearDownTestSuite() { delete keyPem_; }

  static Command command(std::int64_t expiresAt = now + 30000) {
    return Command{"c-1", deviceId, "disable", expiresAt, std::nullopt};
  }
  // The message as the cloud sends it: the command signed over signedText
  // (its own encoding unless given).
  static Message signedMessage(Command c, std::string signedText = "",
                               const std::string& keyPem = *keyPem_) {
    // The encoding has to be taken here, before c is moved into the message below.
    if (signedText.empty()) signedText = EncodeJSON(c);
    auto sig = devcloud::SignBase64(keyPem, signedText);
    // EXPECT and not ASSERT, because ASSERT returns void and this helper returns a Message. If
    // signing fails, the message carries an empty signature.
    EXPECT_TRUE(sig) << sig.error().message();
    return Message{"lifecycle", "", 0, "", std::move(c), sig ? *sig : ""};
  }
  // The clock is frozen at now, so however often the verifier reads it, the limits of the expiry
  // window stay put.
  static Error verify(const Message& m, const std::string& keyPem = *keyPem_) {
    auto key = publicKeyOf(keyPem);
    return VerifyCommand(deviceId, key.get(), m, [] { return now; });
  }

  static std::string* keyPem_;
};

std::string* VerifyCommandTest::keyPem_ = nullptr;

TEST_F(VerifyCommandTest, AcceptsOnlyCurrentCommandsForThisDevice) {
  // The id is changed before signing, so the signature matches the altered command and the refusal
  // comes from the device check. The empty command id below works the same way.
  auto withDevice = [](std::string id) {
    auto c = command();
    c.DeviceID = std::move(id);
    return c;
  };
  auto withoutId = command();
  withoutId.ID.clear();
  Message noCommand = signedMessage(command());
  noCommand.Command.reset();
  // The window includes both ends: an expiry from now to now + 60000 passes, and one millisecond
  // outside either end fails.
  struct Case {
    const char* name;
    Message message;
    bool ok;
  } cases[] = {
      {"expires this millisecond", signedMessage(command(now)), true},
      {"expired a millisecond ago", signedMessage(command(now - 1)), false},
      {"expires in 60 s", signedMessage(command(now + 60000)), true},
      {"expires in 60.001 s", signedMessage(command(now + 60001)), false},
      {"device id in another case", signedMessage(withDevice("D-7")), false},
      {"device id with trailing space", signedMessage(withDevice("d-7 ")), false},
      {"empty command id", signedMessage(withoutId), false},
      {"no command", noCommand, false},
  };
  for (const auto& c : cases) {
    auto e = verify(c.message);
    if (c.ok) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
    } else {
      EXPECT_EQ(e.message(), "invalid control command") << c.name;
    }
  }
}

TEST_F(VerifyCommandTest, ReadsTheClockAgainForTheFarEndOfTheWindow) {
  auto key = publicKeyOf(*keyPem_);
  std::int64_t reads = 0;
  // The first read gives now and the second now + 1000. The command expires 61 s after the first
  // read, which is too far ahead, but exactly 60 s after the second, so it passes only if the far
  // end is checked against a later read.
  auto clock = [&reads] { return now + 1000 * reads++; };
  EXPECT_TRUE(VerifyCommand(deviceId, key.get(), signedMessage(command(now + 61000)), clock).ok());
}

TEST_F(VerifyCommandTest, SignatureTextMustBePaddedStandardBase64) {
  Message good = signedMessage(command());
  std::string text = good.Signature;
  // An RSA-2048 signature is 256 bytes, one more than a multiple of three, so its Base64 text is
  // 344 characters and ends in "==". The case without padding relies on this.
  ASSERT_EQ(text.substr(text.size() - 2), "==");
  std::string wrapped;
  // The 344 characters become five lines of 64 and one of 24, each ended by CRLF, the last one
  // included.
  for (std::size_t i = 0; i < text.size(); i += 64) wrapped += text.substr(i, 64) + "\r\n";
  std::string urlSafe = text;
  for (char& ch : urlSafe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // Without a '+' or '/' in the signature, the URL-safe text would equal the good one and its case
  // would prove nothing.
  ASSERT_NE(urlSafe, text);
  struct Case {
    const char* name;
    std::string signature;
    bool ok;
  } cases[] = {
      {"broken into CRLF lines", wrapped, true},
      {"broken by bare line feeds", text.substr(0, 10) + "\n" + text.substr(10), true},
      {"without padding", text.substr(0, text.size() - 2), false},
      {"URL-safe alphabet", urlSafe, false},
      {"with a space", text.substr(0, 10) + " " + text.substr(10), false},
      {"text after padding", text + "AAAA", false},
  };
  for (const auto& c : cases) {
    Message m = good;
    m.Signature = c.signature;
    auto e = verify(m);
    EXPECT_EQ(e.ok(), c.ok) << c.name << ": " << e.message();
    if (!c.ok) {
      // For malformed text the verifier hands on the decoder's own message, not the general one
      // for an invalid command.
      EXPECT_EQ(e.message(), DecodeBase64(c.signature).error().message()) << c.name;
    }
  }
}

TEST_F(VerifyCommandTest, SignatureCoversTheReEncodingOnly) {
  Command c = command();
  // Pins the exact text that gets signed: this key order, no spaces, and no member for the absent
  // target policy. The refused cases below each depart from it in one way.
  ASSERT_EQ(EncodeJSON(c),
            R"({"id":"c-1","deviceId":"d-7","action":"disable","expiresAt":1700000030000})");
  struct Case {
    const char* name;
    std::string signedText;
    bool ok;
  } cases[] = {
      {"writer's encoding",
       R"({"id":"c-1","deviceId":"d-7","action":"disable","expiresAt":1700000030000})", true},
      {"another key order",
       R"({"deviceId":"d-7","id":"c-1","action":"disable","expiresAt":1700000030000})", false},
      {"with spaces",
       R"({"id": "c-1", "deviceId": "d-7", "action": "disable", "expiresAt": 1700000030000})",
       false},
      {"with an extra member",
       R"({"id":"c-1","deviceId":"d-7","action":"disable","expiresAt":1700000030000,"x":1})",
       false},
  };
  for (const auto& k : cases) {
    // The message carries the same command each time and only the signed text differs. A signature
    // over equivalent JSON is still refused, because the verifier encodes the command itself.
    auto e = verify(signedMessage(c, k.signedText));
    EXPECT_EQ(e.ok(), k.ok) << k.name << ": " << e.message();
  }
}

TEST_F(VerifyCommandTest, TargetsAreSignedInByteOrder) {
  Command c = command();
  c.Action = "update-targets";
  // Listed with b first, yet the signature that verifies is the one over text with a first.
  c.TargetPolicy = TargetPolicy{3, json::IntMap{{"b", 1}, {"a", 2}}};
  const std::string prefix =
      R"({"id":"c-1","deviceId":"d-7","action":"update-targets","expiresAt":1700000030000,"targetPolicy":{"version":3,"targets":)";
  EXPECT_TRUE(verify(signedMessage(c, prefix + R"({"a":2,"b":1}}})")).ok());
  EXPECT_FALSE(verify(signedMessage(c, prefix + R"({"b":1,"a":2}}})")).ok());
}

TEST_F(VerifyCommandTest, RefusesWeakKeysAndMisshapedSignatures) {
  auto weak = devcloud::GenerateKeyPem(devcloud::KeyKind::rsa512);
  auto fair = devcloud::GenerateKeyPem(devcloud::KeyKind::rsa1024);
  auto ec = devcloud::GenerateKeyPem(devcloud::KeyKind::ecP256);
  ASSERT_TRUE(weak && fair && ec);
  // Signed with the weak key itself, so the signature belongs to the key and the refusal is due to
  // the key.
  EXPECT_FALSE(verify(signedMessage(command(), "", *weak), *weak).ok());
  EXPECT_TRUE(verify(signedMessage(command(), "", *fair), *fair).ok());
  EXPECT_FALSE(verify(signedMessage(command()), *ec).ok());
  // The signature comes from the suite's 2048-bit key, so it has 256 bytes where a 1024-bit key
  // takes 128.
  EXPECT_FALSE(verify(signedMessage(command()), *fair).ok());

  Message longer = signedMessage(command());
  // A leading zero byte leaves the big-endian number unchanged but makes the signature 257 bytes
  // long, so its length is all that is wrong. The message check below shows that the command's own
  // fields were accepted.
  longer.Signature = EncodeBase64('\0' + *DecodeBase64(longer.Signature));
  auto e = verify(longer);
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message(), "invalid control command");
}

}  // namespace
}  // namespace kestrel::link
