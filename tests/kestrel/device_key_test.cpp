// The device key file format, its decoding rule, and the signing request
// parsed back with OpenSSL.
#include "kestrel/device_key.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "devcloud/certificate_authority.hpp"
#include "link/pem.hpp"

namespace kestrel {
namespace {

namespace ossl = link::ossl;

// Takes unsigned char so that values above 0x7F, such as 0xA0, need no cast in the list, and
// builds from iterators so that a zero byte does not end the string.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

TEST(DeviceKey, IsOneSec1P256PemBlockInSixtyFourCharacterLines) {
  auto pem = generateDeviceKey();
  ASSERT_TRUE(pem) << pem.error().message();
  auto blocks = link::DecodePemBlocks(*pem);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Type, "EC PRIVATE KEY");
  EXPECT_TRUE(blocks[0].Headers.empty());
  // Encoding the decoded bytes again must give the same text, so line width, line endings and the
  // absence of anything around the block are checked in one comparison.
  EXPECT_EQ(*pem, link::EncodePem("EC PRIVATE KEY", blocks[0].Bytes));

  // ECPrivateKey: version 1, a 32-byte scalar, the P-256 OID, an uncompressed point.
  const std::string& der = blocks[0].Bytes;
  // 0x77 is 119 content bytes, plus 2 for the outer tag and length: 121. The head takes 7 bytes,
  // the scalar 7 to 38, then come 14 bytes at 39, 4 at 53 and the point's two 32-byte coordinates
  // from 57 on. The scalar and the point differ per key, so only the fixed bytes are compared.
  ASSERT_EQ(der.size(), 121u);
  EXPECT_EQ(der.substr(0, 7), bytes({0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20}));
  // A0 0A wraps the 10-byte curve OID. A1 44 wraps the 68 bytes of the bit string at 53, whose
  // length 0x42 counts one unused-bits byte and 65 bytes of point.
  EXPECT_EQ(der.substr(39, 14), bytes({0xA0, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03,
                                       0x01, 0x07, 0xA1, 0x44}));
  EXPECT_EQ(der.substr(53, 4), bytes({0x03, 0x42, 0x00, 0x04}));

  auto key = decodeDeviceKey(*pem);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 256);
  auto other = generateDeviceKey();
  ASSERT_TRUE(other);
  EXPECT_NE(*pem, *other);
}

TEST(DeviceKey, DecodesTheFirstBlockOnly) {
  auto pem = generateDeviceKey();
  auto pkcs8 = devcloud::GenerateKeyPem(devcloud::KeyKind::ecP256);
  auto ca = devcloud::CertificateAuthority::create();
  ASSERT_TRUE(pem && pkcs8 && ca);
  std::string der = link::DecodePemBlocks(*pem)[0].Bytes;
  // The outcome stop is an error that FindStopped recognises, expected where there is no block at
  // all. The outcome plain is an ordinary error, expected where the first block is not a SEC 1
  // key. The block's type label does not matter, and a key behind a certificate is not looked for.
  struct Case {
    const char* name;
    std::string content;
    enum { ok, stop, plain } outcome;
  } cases[] = {
      {"empty file", "", Case::stop},
      {"text without a block", "not a key\n", Case::stop},
      {"key under another type", link::EncodePem("SOMETHING", der), Case::ok},
      {"key followed by a certificate", *pem + ca->certPem(), Case::ok},
      {"certificate first", ca->certPem() + *pem, Case::plain},
      {"PKCS #8 key", *pkcs8, Case::plain},
  };
  for (const auto& c : cases) {
    auto key = decodeDeviceKey(c.content);
    switch (c.outcome) {
      case Case::ok: EXPECT_TRUE(key) << c.name << ": " << key.error().message(); break;
      case Case::stop:
        ASSERT_FALSE(key) << c.name;
        EXPECT_TRUE(link::FindStopped(key.error())) << c.name;
        EXPECT_EQ(key.error().message(), "invalid device key") << c.name;
        break;
      case Case::plain:
        ASSERT_FALSE(key) << c.name;
        EXPECT_FALSE(link::FindStopped(key.error())) << c.name;
        break;
    }
  }
}

TEST(SigningRequest, NamesTheSerialWithTheNarrowestStringType) {
  auto pem = generateDeviceKey();
  ASSERT_TRUE(pem);
  auto key = decodeDeviceKey(*pem);
  ASSERT_TRUE(key);
  // PrintableString covers letters, digits, space and the punctuation of the second case. An
  // underscore, asterisk, ampersand or non-ASCII letter falls outside it and moves the name to
  // UTF8String.
  struct Case {
    std::string serial;
    int type;  // 0: no subject at all
  } cases[] = {
      {"SN-0001", V_ASN1_PRINTABLESTRING},
      {"Az09 '()+,-./:=?", V_ASN1_PRINTABLESTRING},
      {"SN_0001", V_ASN1_UTF8STRING},
      {"SN*1", V_ASN1_UTF8STRING},
      {"SN&1", V_ASN1_UTF8STRING},
      {"Ger\xC3\xA4t-1", V_ASN1_UTF8STRING},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto csr = createSigningRequest(key->get(), c.serial);
    ASSERT_TRUE(csr) << c.serial << ": " << csr.error().message();
    auto blocks = link::DecodePemBlocks(*csr);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Type, "CERTIFICATE REQUEST");
    EXPECT_EQ(*csr, link::EncodePem("CERTIFICATE REQUEST", blocks[0].Bytes));

    auto bio = ossl::MemoryBio(*csr);
    ossl::Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(req) << c.serial;
    ossl::Pkey pub(X509_REQ_get_pubkey(req.get()));
    // Verifying alone would accept a request made with another key, and comparing keys alone would
    // accept a bad signature, so both are needed.
    EXPECT_EQ(X509_REQ_verify(req.get(), pub.get()), 1) << c.serial;
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), key->get()), 1) << c.serial;
    EXPECT_EQ(X509_REQ_get_version(req.get()), 0) << c.serial;
    EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0) << c.serial;
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_ecdsa_with_SHA256) << c.serial;

    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (c.type == 0) {
      EXPECT_EQ(X509_NAME_entry_count(subject), 0);
      continue;
    }
    ASSERT_EQ(X509_NAME_entry_count(subject), 1) << c.serial;
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(value), c.type) << c.serial;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<std::size_t>(ASN1_STRING_length(value))),
              c.serial);
  }
}

}  // namespace
}  // namespace kestrel
