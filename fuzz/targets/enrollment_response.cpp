// Raw bytes as the cloud's answer to the enrollment request, through the
// agent's own HTTPS client over a real TLS connection to a peer in process,
// then through the agent's reading of the body. Run with -malloc_limit_mb=64:
// however long the answer, what the agent keeps of it is bounded.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kestrel/activation_client.hpp"
#include "kestrel/enroll.hpp"
#include "link/context.hpp"
#include "link/json_record.hpp"
#include "support/check.hpp"
#include "support/loopback_peer.hpp"

namespace {

using namespace kestrel;
using fuzz::check;

boost::asio::awaitable<void> enroll(std::string url,
                                    std::shared_ptr<boost::asio::ssl::context> tls) {
  auto reply =
      co_await postActivation(link::Context::root(), std::move(tls), url,
                              R"({"bootstrapToken":"token-1","csr":"csr","serialNumber":"SN-1"})",
                              std::chrono::seconds(10));
  if (!reply) co_return;
  check(reply->status >= 0 && reply->status <= 999, "a status has three digits");
  check(reply->body.size() <= maxActivationBody, "no more body is kept than the cap");
  if (reply->status >= 300) check(reply->body.empty(), "a refusal's body is not read");
  auto parsed = link::json::ParseFirst(reply->body);
  if (parsed) (void)link::DecodeValue<identity>(*parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peer = fuzz::LoopbackPeer::instance();
  peer.run(enroll(peer.url("https", "/api/v1/device-activations"), peer.clientTls()),
           fuzz::answerFrom(data, size));
  return 0;
}
