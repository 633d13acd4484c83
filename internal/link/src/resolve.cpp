// Bounded, shared and abandonable name lookups. The system resolver keeps
// one entry per host being looked up, with everyone waiting for it, and a
// queue of hosts served by at most LookupThreads::count threads. Each waiter
// has a mailbox: the lookup thread hands over the result under the mailbox's
// lock and wakes the waiter through an eventfd the mailbox owns. The lookup
// holds the mailbox only weakly, so a waiter that gave up has closed its
// descriptors already, and a thread that finishes after the waiter (or the
// whole io_context) has gone touches nothing of it.
#include "link/resolve.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "link/files.hpp"
#include "link/task.hpp"

namespace net = boost::asio;
using net::ip::tcp;

namespace kestrel::link {
namespace {

using Done = std::function<void(Result<Addresses>)>;

// The system resolver's state, shared with its threads: a thread stuck in
// the C library may outlive the resolver.
struct Lookups {
  explicit Lookups(LookupThreads t) : threads(std::move(t)) {}

  const LookupThreads threads;
  std::mutex mutex;
  // Every host queued or being looked up, with whoever waits for it.
  std::map<std::string, std::vector<Done>> waiting;
  std::deque<std::string> queued;
  std::size_t running = 0;  // threads started and not yet out of work
};

// A lookup thread: serves the queue until it is empty.
void serve(const std::shared_ptr<Lookups>& state) {
  for (;;) {
    std::string host;
    {
      std::lock_guard lock(state->mutex);
      if (state->queued.empty()) {
        --state->running;
        return;
      }
      host = std::move(state->queued.front());
      state->queued.pop_front();
    }
    Result<Addresses> found = state->threads.lookUp(host);
    std::vector<Done> waiters;
    {
      std::lock_guard lock(state->mutex);
      auto entry = state->waiting.find(host);
      waiters = std::move(entry->second);
      state->waiting.erase(entry);
    }
    for (auto& done : waiters) done(found);
  }
}

class ThreadedResolver final : public Resolver {
 public:
  explicit ThreadedResolver(LookupThreads threads)
      : state_(std::make_shared<Lookups>(std::move(threads))) {}

  void lookup(const std::string& host, Done done) const override {
    bool startOne = false;
    {
      std::lock_guard lock(state_->mutex);
      auto [entry, fresh] = state_->waiting.try_emplace(host);
      entry->second.push_back(std::move(done));
      if (!fresh) return;
      state_->queued.push_back(host);
      if (state_->running < std::max<std::size_t>(state_->threads.count, 1)) {
        ++state_->running;
        startOne = true;
      }
    }
    // The body holds only the shared state, so losing it to a thread that
    // could not start loses nothing anyone waits for.
    if (!startOne) return;
    if (Error failed = state_->threads.start([state = state_] { serve(state); })) {
      abandonQueue(failed);
    }
  }

 private:
  // A thread could not start. While another runs, it serves the queue;
  // otherwise nothing would, and everyone queued gets the error.
  void abandonQueue(const Error& failed) const {
    std::vector<Done> orphans;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->running > 0) return;
      for (const auto& host : state_->queued) {
        auto entry = state_->waiting.find(host);
        for (auto& done : entry->second) orphans.push_back(std::move(done));
        state_->waiting.erase(entry);
      }
      state_->queued.clear();
    }
    for (auto& done : orphans) done(failed);
  }

  std::shared_ptr<Lookups> state_;
};

struct Mailbox {
  explicit Mailbox(UniqueFd fd) : wake(std::move(fd)) {}
  std::mutex mutex;
  std::optional<Result<Addresses>> result;
  UniqueFd wake;  // an eventfd, written once the result is in
};

std::optional<unsigned short> parsePort(const std::string& port) {
  unsigned short value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return value;
}

Error fromErrno(std::string_view what) {
  return Error::fromCode(std::error_code(errno, std::generic_category()), what);
}

}  // namespace

Result<Addresses> LookUpHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return Error::plain("lookup " + host + ": " +
                        (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  Addresses out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      out.emplace_back(net::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      out.emplace_back(net::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  if (out.empty()) return Error::plain("lookup " + host + ": no address");
  return out;
}

Error StartThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return Error::fromCode(e.code(), "start name lookup");
  }
  return {};
}

std::shared_ptr<const Resolver> SystemResolver(LookupThreads threads) {
  return std::make_shared<const ThreadedResolver>(std::move(threads));
}

net::awaitable<Result<Endpoints>> Resolve(std::shared_ptr<const Resolver> resolver,
                                          std::string host, std::string port) {
  auto number = parsePort(port);
  if (!number) co_return Error::plain("invalid port " + port);
  boost::system::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(address, *number)};
  if (!resolver) co_return Error::plain("no resolver for " + host);

  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) co_return fromErrno("eventfd");
  auto box = std::make_shared<Mailbox>(std::move(fd));
  // The waiter watches a copy of the descriptor, so closing its copy never
  // frees the number a lookup thread may still write to.
  UniqueFd watched(::dup(box->wake.get()));
  if (!watched) co_return fromErrno("dup");
  net::posix::stream_descriptor ready(co_await net::this_coro::executor, watched.release());

  resolver->lookup(host, [weak = std::weak_ptr<Mailbox>(box)](Result<Addresses> found) {
    auto box = weak.lock();
    if (!box) return;
    std::lock_guard lock(box->mutex);
    if (box->result) return;
    box->result = std::move(found);
    const std::uint64_t one = 1;
    (void)::write(box->wake.get(), &one, sizeof one);
  });

  auto [waitError] = co_await ready.async_wait(net::posix::descriptor_base::wait_read,
                                               net::as_tuple(net::use_awaitable));
  // A wait that ended with an error, or in a cancelled thread, ends the
  // lookup for this waiter whatever has arrived meanwhile.
  if (waitError) co_return Error::fromCode(waitError);
  const bool cancelled = co_await Cancelled();
  if (cancelled) co_return Error::fromCode(net::error::operation_aborted);
  std::lock_guard lock(box->mutex);
  if (!box->result) co_return Error::fromCode(net::error::operation_aborted);
  if (!*box->result) co_return box->result->error();
  Endpoints out;
  for (const auto& a : **box->result) out.emplace_back(a, *number);
  co_return out;
}

}  // namespace kestrel::link
