// Opening, closing and serving the exposed listeners.
#include "exposed_ports.hpp"

#include <algorithm>

#include "devcloud/accept_loop.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
using net::ip::tcp;

// Keeps a set of loopback listeners per device in line with what the device table exposes, and
// passes accepted sockets to one callback. sync works out the difference under mutex_, opens the
// new acceptors and publishes the resulting ports, then cancels, serves and logs once the lock is
// released. exposeExtra stays outside that bookkeeping, so sync neither publishes nor closes its
// listeners. Both paths end in serve, which runs the accept loop in the task group.
ExposedPorts::ExposedPorts(net::io_context& io, TaskGroup& tasks, DeviceTable& devices, LogLine log,
                           OnUser onUser)
    : io_(io), tasks_(tasks), devices_(devices), log_(std::move(log)), onUser_(std::move(onUser)) {}

void ExposedPorts::serve(std::shared_ptr<tcp::acceptor> acceptor, std::string deviceId,
                         std::int64_t targetPort, link::ContextPtr ctx) {
  // Read before acceptor is moved: argument evaluation order is unspecified, so calling
  // get_executor() inside the spawn call could meet an emptied pointer.
  auto ex = acceptor->get_executor();
  // The handler owns its deviceId but holds a bare this, so the object must outlive the tasks it
  // spawns.
  auto handOn = [this, deviceId = std::move(deviceId), targetPort](tcp::socket user) {
    onUser_(deviceId, targetPort, std::move(user));
  };
  tasks_.spawn(
      ex, ServeListener(std::move(ctx), std::move(acceptor), io_.get_executor(), handOn, log_));
}

void ExposedPorts::sync(const std::string& deviceId) {
  struct Start {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::int64_t targetPort;
    link::ContextPtr ctx;
  };
  std::vector<Start> starts;
  std::vector<link::ContextPtr> closes;
  std::vector<std::string> lines;
  {
    // Held while the result is published, so concurrent syncs of one device
    // publish in the order they decided.
    std::lock_guard lock(mutex_);
    std::optional<link::json::IntMap> table;
    // While stopping, table stays unset, which closes all of the device's listeners below and
    // opens none.
    if (!tasks_.stopping()) table = devices_.exposableTargets(deviceId);
    auto& mine = listeners_[deviceId];
    std::erase_if(mine, [&](const Listener& l) {
      const ExposedPort& e = l.port;
      // A changed port counts as gone, because serve fixed the old one in its handler: a name
      // moving from 22 to 2222 gets a new listener.
      bool keep = table && table->count(e.name) != 0 && table->at(e.name) == e.targetPort;
      if (!keep) {
        closes.push_back(l.ctx);
        lines.push_back("Device " + deviceId + " target " + e.name + " no longer exposed on " +
                        "127.0.0.1:" + std::to_string(e.port));
      }
      return !keep;
    });
    if (table) {
      auto& last = lastPorts_[deviceId];
      for (const auto& [name, targetPort] : *table) {
        bool open = std::any_of(mine.begin(), mine.end(),
                                [&](const Listener& l) { return l.port.name == name; });
        if (open) continue;
        ListenOptions wanted;
        // Port 0 lets the system choose; otherwise the port this name had last is asked for first.
        wanted.port = last.count(name) ? last[name] : 0;
        wanted.anyPortIfTaken = true;
        auto a = OpenListener(io_, wanted);
        if (!a) {
          // One failed target does not stop the others. It is left out of mine, so the next sync
          // tries it again.
          lines.push_back("Device " + deviceId + " target " + name +
                          " cannot be exposed: " + a.error().message());
          continue;
        }
        Listener l{ExposedPort{name, targetPort, (*a)->local_endpoint().port()},
                   link::Context::childOf(tasks_.root())};
        last[name] = l.port.port;
        mine.push_back(l);
        starts.push_back(Start{*a, targetPort, l.ctx});
        lines.push_back("Device " + deviceId + " target " + name + " (port " +
                        std::to_string(targetPort) +
                        ") \u2192 127.0.0.1:" + std::to_string(l.port.port));
      }
    }
    std::vector<ExposedPort> view;
    for (const auto& l : mine) view.push_back(l.port);
    devices_.setExposed(deviceId, std::move(view));
  }
  // Done after unlocking, so neither the log nor anything a cancel sets off runs while mutex_ is
  // held.
  for (auto& ctx : closes) ctx->cancel();
  for (auto& s : starts) serve(s.acceptor, deviceId, s.targetPort, s.ctx);
  for (const auto& line : lines) log_(line);
}

link::Result<std::uint16_t> ExposedPorts::exposeExtra(const std::string& deviceId,
                                                      std::int64_t targetPort) {
  if (tasks_.stopping()) return link::Error::plain("the cloud is stopped");
  auto a = OpenListener(io_, ListenOptions{});
  if (!a) return a.error();
  const std::uint16_t port = (*a)->local_endpoint().port();
  // Nobody else keeps this context, so only the root context can end the listener.
  serve(*a, deviceId, targetPort, link::Context::childOf(tasks_.root()));
  log_("Device " + deviceId + " port " + std::to_string(targetPort) +
       " \u2192 127.0.0.1:" + std::to_string(port));
  return port;
}

}  // namespace kestrel::devcloud
