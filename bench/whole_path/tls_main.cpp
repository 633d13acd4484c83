// bench_tls: the reference TLS 1.3 pair of the whole-path benchmark (TLS 1.3,
// AES-128-GCM, the OpenSSL the agent links). The server is the benchmark's
// service behind TLS; the client makes the same measurements as bench_load.
//
//   bench_tls serve --port P --cert FILE --key FILE
//   bench_tls wait|push|pull|ping|setup --port P --ca FILE [...]
#include <signal.h>

#include <iostream>

#include "command_line.hpp"
#include "service.hpp"
#include "tls_connection.hpp"

namespace bench = kestrel::bench;
using namespace std::chrono_literals;

namespace {

constexpr const char* usageText =
    "usage: bench_tls serve --port P --cert FILE --key FILE\n"
    "       bench_tls wait|push|pull|ping|setup --port P --ca FILE [options of bench_load]\n";

int usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "bench_tls: " << problem << "\n";
  std::cerr << usageText;
  return 2;
}

int serve(const bench::Options& o) {
  std::string error;
  auto port = o.integer("port", std::nullopt, 0, 65535, error);
  auto cert = o.get("cert");
  auto key = o.get("key");
  if (!port) return usage(error);
  if (!cert || !key) return usage("--cert and --key are required");
  auto ctx = bench::serverContext(*cert, *key, error);
  auto listener =
      ctx ? bench::listenLoopback(static_cast<std::uint16_t>(*port), error) : bench::UniqueFd();
  if (!listener) {
    std::cerr << "bench_tls: " << error << "\n";
    return 1;
  }
  std::cout << bench::localPort(listener.get()) << std::endl;
  std::shared_ptr<SSL_CTX> shared(ctx.release(), SSL_CTX_free);
  bench::runService(std::move(listener),
                    [shared](bench::UniqueFd fd) -> std::unique_ptr<bench::Connection> {
                      if (!bench::tuneLoopbackSocket(fd.get(), 600s)) return nullptr;
                      std::string e;
                      return bench::tlsAccept(shared.get(), std::move(fd), e);
                    });
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must fail a write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage("");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    std::cout << usageText;
    return 0;
  }
  std::string error;
  auto options = bench::Options::parse(argc, argv, 2, error);
  if (!options) return usage(error);
  if (command == "serve") return serve(*options);
  if (!bench::isMeasurement(command)) return usage("unknown command " + command);
  auto ca = options->get("ca");
  if (!ca) return usage("--ca is required");
  auto ctx = bench::clientContext(*ca, error);
  if (!ctx) {
    std::cerr << "bench_tls: " << error << "\n";
    return 1;
  }
  return bench::runMeasurement(command, *options,
                               [&ctx](std::uint16_t port, std::chrono::milliseconds timeout,
                                      std::string& e) -> std::unique_ptr<bench::Connection> {
                                 auto fd = bench::dialLoopbackSocket(port, timeout, e);
                                 if (!fd) return nullptr;
                                 return bench::tlsConnect(ctx.get(), std::move(fd), e);
                               });
}
