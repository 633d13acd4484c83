/*
 * Takes one newly created authority through its uses: server certificates for both key kinds, a
 * client certificate whose common name must read back as requested, and a signature made with the
 * authority's own key.
 */
#include "devcloud/certificate_authority.hpp"

#include <gtest/gtest.h>

namespace kestrel::devcloud {
namespace {

TEST(CloudCertificateAuthority, IssuesServerAndClientCertificatesAndSigns) {
  auto ca = devcloud::CertificateAuthority::create();
  ASSERT_TRUE(ca) << ca.error().message();
  for (auto kind : {devcloud::KeyKind::rsa2048, devcloud::KeyKind::ecP256}) {
    auto server = ca->issueLocalServer(kind);
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_NE(server->certPem.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  auto client = ca->issueClient(devcloud::KeyKind::ecP256, "device-1");
  ASSERT_TRUE(client);
  auto cn = CertificateCommonName(client->certPem);
  ASSERT_TRUE(cn);
  EXPECT_EQ(*cn, "device-1");
  auto sig = SignBase64(ca->keyPem(), "hello");
  ASSERT_TRUE(sig);
  // 256 bytes fill 86 groups of three, the last one padded, and 86 * 4 is 344.
  EXPECT_EQ(sig->size(), 344u);  // 256 bytes in Base64
}

}  // namespace
}  // namespace kestrel::devcloud
