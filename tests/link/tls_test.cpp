// TLS client settings: which CA bundles are usable, the key-pair rule, and
// what the settings make of real handshakes with a local server.
#include "link/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>

#include "devcloud/certificate_authority.hpp"
#include "link/dial.hpp"
#include "link/pem.hpp"
#include "testsupport/https_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::link {
namespace {

namespace net = boost::asio;
using devcloud::CertificateAuthority;
using devcloud::KeyKind;

// A fresh directory with helpers to put files in it.
class TempDir {
 public:
  // Writes the content and hands back its path, so that a call can sit inside the argument list of
  // TLS or LoadKeyPair. Tests that loop over cases pass the same name every time and count on the
  // new content replacing the old.
  std::string file(const std::string& name, const std::string& content) const {
    testsupport::WriteText(dir_.file(name), content);
    return dir_.file(name);
  }
  // Only builds the path and creates nothing. Tests use it for files that must be missing, and to
  // name again a file that an earlier call to file() has written.
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  testsupport::TempDir dir_;
};

// The key of a PKCS #8 PEM in its algorithm's own structure (PKCS #1, SEC 1).
std::string typeSpecificPem(const std::string& pkcs8Pem) {
  auto in = ossl::MemoryBio(pkcs8Pem);
  ossl::Pkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  // The "type-specific" structure is what selects the older format by algorithm: an RSA key comes
  // out as PKCS #1, an EC key as SEC 1. EVP_PKEY_KEYPAIR includes the private half, and as no
  // cipher is set the PEM is unencrypted.
  std::unique_ptr<OSSL_ENCODER_CTX, ossl::Deleter<OSSL_ENCODER_CTX_free>> ectx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  // A null data pointer makes OSSL_ENCODER_to_data allocate the output and set len to its size.
  // The buffer then belongs to the caller, so it is copied into a string before OPENSSL_free
  // releases it.
  unsigned char* data = nullptr;
  std::size_t len = 0;
  OSSL_ENCODER_to_data(ectx.get(), &data, &len);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// Handshakes with 127.0.0.1:port as host, then sends one request and reads
// the status line, so that a server refusing the client late (TLS 1.3) is
// seen too.
net::awaitable<Error> exchange(std::shared_ptr<net::ssl::context> tls, std::string host,
                               std::uint16_t port) {
  // The connection goes to the loopback address whatever host says. Host matters only to the TLS
  // checks, so a case can ask for "localhost" or a name that does not match without any lookup.
  auto socket = co_await DialTCP(Context::root(), "127.0.0.1", std::to_string(port),
                                 std::chrono::seconds(5), Peer::local);
  if (!socket) co_return socket.error();
  net::ssl::stream<net::ip::tcp::socket> stream(std::move(socket).value(), *tls);
  // This has to come before the handshake, because the host name must be in place when the
  // server's certificate is verified.
  if (auto e = PrepareClientStream(stream.native_handle(), host)) co_return e;
  auto [hec] = co_await stream.async_handshake(net::ssl::stream_base::client,
                                               net::as_tuple(net::use_awaitable));
  if (hec) co_return Error::fromCode(hec, "handshake");
  std::string request = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  auto [wec, wn] =
      co_await net::async_write(stream, net::buffer(request), net::as_tuple(net::use_awaitable));
  if (wec) co_return Error::fromCode(wec, "write");
  // Reading up to the first line end is enough. In TLS 1.3 the client's handshake can complete
  // before the server has judged the client certificate, so a refusal may show up only as an error
  // in this read.
  net::streambuf response;
  auto [rec, rn] =
      co_await net::async_read_until(stream, response, "\r\n", net::as_tuple(net::use_awaitable));
  if (rec) co_return Error::fromCode(rec, "read");
  co_return Error();
}

// Runs one exchange to its end on the calling thread. The io_context is private to the call, and
// run() returns once the coroutine has finished, so get() finds its result ready.
Error runExchange(std::shared_ptr<net::ssl::context> tls, const std::string& host,
                  std::uint16_t port) {
  net::io_context io;
  auto done = net::co_spawn(io, exchange(std::move(tls), host, port), net::use_future);
  io.run();
  return done.get();
}

// Both authorities are made once and shared by all tests of the suite, which only issue from them.
// The bundles that should work contain the certificate of ca_; otherCa_ supplies a server
// certificate and a key that must not gain any trust from that.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = devcloud::CertificateAuthority::create();
    ASSERT_TRUE(made) << made.error().message();
    ca_ = new devcloud::CertificateAuthority(std::move(made).value());
    auto other = devcloud::CertificateAuthority::create("another CA");
    ASSERT_TRUE(other) << other.error().message();
    otherCa_ = new devcloud::CertificateAuthority(std::move(other).value());
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete otherCa_;
  }

  // Starts a server that answers each request with a default reply. A function that returns a
  // value cannot use ASSERT, so a failed start is recorded here and reported as null, and callers
  // must check the pointer before using it. Passing clientCaPem makes the server demand a client
  // certificate from that CA.
  static std::unique_ptr<testsupport::HttpsServer> serve(const devcloud::CertifiedKey& server,
                                                         std::string clientCaPem = "") {
    auto started = testsupport::HttpsServer::start(
        {server.certPem, server.keyPem, std::move(clientCaPem)},
        [](const testsupport::HttpRequest&) { return testsupport::HttpReply{}; });
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(started).value() : nullptr;
  }

  static devcloud::CertificateAuthority* ca_;
  static devcloud::CertificateAuthority* otherCa_;
  TempDir dir_;
};

devcloud::CertificateAuthority* TlsTest::ca_ = nullptr;
devcloud::CertificateAuthority* TlsTest::otherCa_ = nullptr;

TEST_F(TlsTest, RefusesBundlesWithoutUsableCertificate) {
  auto key = devcloud::GenerateKeyPem(devcloud::KeyKind::ecP256);
  ASSERT_TRUE(key);
  std::string withHeaders = ca_->certPem();
  // The header goes straight after the BEGIN line, followed by the blank line that separates PEM
  // headers from the body. The size check below proves that the block still decodes, so the
  // refusal comes from the headers and not from broken PEM.
  withHeaders.insert(withHeaders.find('\n') + 1, "Proc-Type: 4,TEST\n\n");
  ASSERT_EQ(DecodePemBlocks(withHeaders).size(), 1u);
  struct Case {
    const char* name;
    std::string bundle;
  } cases[] = {
      {"empty", ""},
      {"only a key", *key},
      {"only a certificate with headers", withHeaders},
      {"text without blocks", "not a bundle\n"},
      {"certificate block that does not parse", EncodePem("CERTIFICATE", "garbage")},
  };
  // Every case reads a file that exists, so all of them must end in the same "invalid CA" error,
  // whether no certificate block was found or the one found was unusable.
  for (const auto& c : cases) {
    auto tls = TLS(dir_.file("ca.pem", c.bundle), "", "");
    ASSERT_FALSE(tls) << c.name;
    EXPECT_EQ(tls.error().message(), "invalid CA") << c.name;
  }
}

// A bundle that cannot be read keeps its system error code, apart from the "invalid CA" of a
// readable but useless one. An empty path counts as a missing file too; it does not mean that some
// default set of roots is used.
TEST_F(TlsTest, UnreadableBundleIsTheFileSystemError) {
  auto tls = TLS(dir_.path("missing.pem"), "", "");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().code(), std::errc::no_such_file_or_directory);
  auto empty = TLS("", "", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(TlsTest, SettingsRequireVerificationAndTls12) {
  auto tls = TLS(dir_.file("ca.pem", ca_->certPem()), "", "");
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*tls)->native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode((*tls)->native_handle()), SSL_VERIFY_PEER);
}

TEST_F(TlsTest, SkipsCorruptCertificateAndTrustsTheValidOne) {
  auto server = ca_->issueLocalServer();
  ASSERT_TRUE(server);
  auto peer = serve(*server);
  ASSERT_TRUE(peer);
  // The valid CA stands last, so loading must carry on past plain text, a broken certificate and a
  // private key. The broken one is valid PEM around bad DER: 0x30 0x30 opens a SEQUENCE of 48
  // bytes, and the next pair claims another 48 where only 46 remain.
  std::string bundle = "intro text\n" + EncodePem("CERTIFICATE", std::string(300, '\x30')) +
                       otherCa_->keyPem() + ca_->certPem();
  auto tls = TLS(dir_.file("ca.pem", bundle), "", "");
  ASSERT_TRUE(tls) << tls.error().message();
  auto e = runExchange(*tls, "127.0.0.1", peer->port());
  EXPECT_TRUE(e.ok()) << e.message();
}

// Each refused case has one thing wrong. The foreign certificate suits the address but has another
// issuer, while otherName has the right issuer but the wrong host, so a check of the chain alone
// or of the name alone would let one of them through.
TEST_F(TlsTest, VerifiesTheServerAgainstBundleAndHost) {
  auto local = ca_->issueLocalServer(devcloud::KeyKind::ecP256);
  auto foreign = otherCa_->issueLocalServer();
  auto otherName = ca_->issueServer(devcloud::KeyKind::rsa2048, {"other.example"}, {});
  ASSERT_TRUE(local && foreign && otherName);
  struct Case {
    const char* name;
    // A reference into the results above, which therefore have to outlive the table.
    const devcloud::CertifiedKey& server;
    const char* host;
    bool ok;
  } cases[] = {
      {"our CA, IP address", *local, "127.0.0.1", true},
      {"our CA, DNS name", *local, "localhost", true},
      {"another CA", *foreign, "127.0.0.1", false},
      {"another host name, DNS name", *otherName, "localhost", false},
      {"another host name, IP address", *otherName, "127.0.0.1", false},
  };
  // One context serves all the connections, so the host given for one case must not carry over
  // into the next.
  auto tls = TLS(dir_.file("ca.pem", ca_->certPem()), "", "");
  ASSERT_TRUE(tls) << tls.error().message();
  for (const auto& c : cases) {
    auto peer = serve(c.server);
    ASSERT_TRUE(peer);
    auto e = runExchange(*tls, c.host, peer->port());
    EXPECT_EQ(e.ok(), c.ok) << c.name << ": " << e.message();
  }
}

// An empty certificate path turns client authentication off as a whole: the key path is ignored
// even though it names a missing file, and the context ends up with no certificate.
TEST_F(TlsTest, WithoutCertFileTheKeyFileIsNotOpened) {
  auto tls = TLS(dir_.file("ca.pem", ca_->certPem()), "", dir_.path("missing.key"));
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ(SSL_CTX_get0_certificate((*tls)->native_handle()), nullptr);
}

// The reverse of the case above: once a certificate is given the key is required, and its empty
// path fails as a missing file.
TEST_F(TlsTest, CertFileWithoutKeyFileFails) {
  auto client = ca_->issueClient(devcloud::KeyKind::ecP256, "device-1");
  ASSERT_TRUE(client);
  auto tls = TLS(dir_.file("ca.pem", ca_->certPem()), dir_.file("device.pem", client->certPem), "");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(TlsTest, PresentsTheDeviceCertificateToServersThatRequireOne) {
  auto server = ca_->issueLocalServer();
  auto client = ca_->issueClient(devcloud::KeyKind::ecP256, "device-1");
  ASSERT_TRUE(server && client);
  auto peer = serve(*server, ca_->certPem());
  ASSERT_TRUE(peer);
  std::string caFile = dir_.file("ca.pem", ca_->certPem());

  // The anonymous attempt comes first, while the server's request list is still empty. That the
  // list stays empty shows that the refused client's request never reached the handler, and it
  // lets the later count of exactly one belong to the device.
  auto anonymous = TLS(caFile, "", "");
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(runExchange(*anonymous, "127.0.0.1", peer->port()).ok());
  EXPECT_TRUE(peer->requests().empty());

  // The key is given in SEC 1 form, so this also takes a key that is not PKCS #8 through a real
  // handshake.
  auto device = TLS(caFile, dir_.file("device.pem", client->certPem),
                    dir_.file("device.key", typeSpecificPem(client->keyPem)));
  ASSERT_TRUE(device) << device.error().message();
  auto e = runExchange(*device, "127.0.0.1", peer->port());
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_EQ(peer->requests().size(), 1u);
  EXPECT_EQ(peer->requests()[0].clientCertificate, client->certPem);
}

TEST_F(TlsTest, KeyPairRule) {
  auto rsa = ca_->issueClient(devcloud::KeyKind::rsa2048, "device-rsa");
  auto ec = ca_->issueClient(devcloud::KeyKind::ecP256, "device-ec");
  auto stranger = devcloud::GenerateKeyPem(devcloud::KeyKind::ecP256);
  ASSERT_TRUE(rsa && ec && stranger);
  // A validity from 48 to 24 hours ago ended a day before the test runs. The certificate is made
  // for the same key as ec, so expiry is the only difference, and loading accepts it: the pair
  // rule does not look at dates.
  auto expired =
      ca_->certifyKey(ec->keyPem, "device-ec", {std::chrono::hours(-48), std::chrono::hours(-24)});
  ASSERT_TRUE(expired);
  // The first certificate block is the leaf and must match the key; later certificates are only
  // chain. That is why the CA in front of the leaf fails although the right leaf follows. Unlike
  // in a CA bundle, a leaf that does not parse is an error and is not skipped in favour of the
  // next block. In the key file, blocks before the key are passed over.
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    bool ok;
  } cases[] = {
      {"EC key as PKCS #8", ec->certPem, ec->keyPem, true},
      {"EC key as SEC 1", ec->certPem, typeSpecificPem(ec->keyPem), true},
      {"RSA key as PKCS #8", rsa->certPem, rsa->keyPem, true},
      {"RSA key as PKCS #1", rsa->certPem, typeSpecificPem(rsa->keyPem), true},
      {"key after other blocks", ec->certPem, ec->certPem + typeSpecificPem(ec->keyPem), true},
      {"chain with CA after the leaf", ec->certPem + ca_->certPem(), ec->keyPem, true},
      {"expired certificate", *expired, ec->keyPem, true},
      {"certificate for another key", ec->certPem, *stranger, false},
      {"CA first, leaf second", ca_->certPem() + ec->certPem, ec->keyPem, false},
      {"no certificate block", ec->keyPem, ec->keyPem, false},
      {"no key block", ec->certPem, ec->certPem, false},
      {"key block that does not parse", ec->certPem, EncodePem("EC PRIVATE KEY", "junk"), false},
      {"leaf that does not parse", EncodePem("CERTIFICATE", "junk") + ec->certPem, ec->keyPem,
       false},
  };
  for (const auto& c : cases) {
    auto pair = LoadKeyPair(dir_.file("device.pem", c.cert), dir_.file("device.key", c.key));
    EXPECT_EQ(pair.ok(), c.ok) << c.name << ": " << pair.error().message();
    // Uses the two files that the LoadKeyPair line has just written, so it must stay after it.
    // Both entry points have to give the same verdict on each pair.
    auto tls =
        TLS(dir_.file("ca.pem", ca_->certPem()), dir_.path("device.pem"), dir_.path("device.key"));
    EXPECT_EQ(tls.ok(), c.ok) << c.name << ": " << tls.error().message();
  }
}

}  // namespace
}  // namespace kestrel::link
