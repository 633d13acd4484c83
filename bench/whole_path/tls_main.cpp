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

namespace {

const bench::Program program{
    "bench_tls",
    "usage: bench_tls serve --port P --cert FILE --key FILE\n"
    "       bench_tls wait|push|pull|ping|setup --port P --ca FILE [options of bench_load]\n"};

int serve(const bench::Options& o) {
  std::string error;
  auto port = o.integer("port", std::nullopt, 0, 65535, error);
  auto cert = o.get("cert");
  auto key = o.get("key");
  if (!port) return program.usage(error);
  if (!cert || !key) return program.usage("--cert and --key are required");
  auto ctx = bench::serverContext(*cert, *key, error);
  if (!ctx) return program.fail(error);
  std::shared_ptr<SSL_CTX> shared(ctx.release(), SSL_CTX_free);
  return bench::serveLoopback(program, static_cast<std::uint16_t>(*port),
                              [shared](bench::UniqueFd fd) {
                                std::string e;
                                return bench::tlsAccept(shared.get(), std::move(fd), e);
                              });
}

int measure(const std::string& command, const bench::Options& o) {
  auto ca = o.get("ca");
  if (!ca) return program.usage("--ca is required");
  std::string error;
  auto ctx = bench::clientContext(*ca, error);
  if (!ctx) return program.fail(error);
  return bench::runMeasurement(command, o,
                               [&ctx](std::uint16_t port, std::chrono::milliseconds timeout,
                                      std::string& e) -> std::unique_ptr<bench::Connection> {
                                 auto fd = bench::dialLoopbackSocket(port, timeout, e);
                                 if (!fd) return nullptr;
                                 return bench::tlsConnect(ctx.get(), std::move(fd), e);
                               });
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must fail a write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return bench::runProgram(program, argc, argv, {{"serve", serve}}, measure);
}
