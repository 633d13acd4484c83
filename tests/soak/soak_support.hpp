// What the soak runs measure and drive: a process's descriptors and memory
// from /proc, the drop counts, and relay clients that keep data flowing
// through the agent and check every byte that comes back.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devcloud/cloud.hpp"
#include "link/error.hpp"
#include "testsupport/drop_proxy.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::soak {

// The relay clients of a soak, and the agent's forward limit: a client
// gives up on a relay after half a second and connects again, while on a
// slow (sanitizer) build the agent may still be finishing the old one, so
// up to two forwards per client are live at once. A leaked slot still
// shows, once enough have leaked, and always as admitted forwards left at
// the end.
inline constexpr int relayCount = 3;
inline constexpr std::int64_t connectionLimit = 2 * relayCount + 1;

// Provisions the soak's device at cloud with target "web" on servicePort,
// and writes its serial file, the cloud's CA and its agent.json (the cloud
// at cloudUrl) into dir. The device's identifier.
link::Result<std::string> provisionDevice(devcloud::Cloud& cloud, const testsupport::TempDir& dir,
                                          std::uint16_t servicePort, const std::string& cloudUrl);

// A drop proxy in front of cloud that presents the device's identity from
// dir/state to it once the device has one.
testsupport::DropProxyOptions proxyFor(devcloud::Cloud& cloud, const testsupport::TempDir& dir);

// Descriptors and memory of a process at one moment, and the forwards it
// has admitted.
struct usage {
  std::int64_t descriptors = 0;
  std::int64_t rssBytes = 0;   // VmRSS
  std::int64_t anonBytes = 0;  // RssAnon
  // Bytes the heap has handed out and not had back (malloc's own count,
  // every arena): growth here is memory held, growth only in RssAnon is the
  // heap's fragmentation. -1 when not read (the soak agent reports its own
  // on request).
  std::int64_t heapInUse = -1;
  std::int64_t admitted = 0;
};

// pid 0 reads the calling process. Before reading its own, the process
// hands freed heap back, as the agent does when its forwards have ended, so
// the figures are what is in use.
usage readUsage(pid_t pid);

// KESTREL_SOAK_DROPS when set (the on-demand run), else ciDrops.
int dropsPerKind(int ciDrops);

// Whether anonymous memory after is within 5% of before; the reason when
// not. Resident memory is printed, not checked: it also counts the pages of
// the program's code, which stay once run while the system has room. A
// sanitizer build holds freed memory in quarantine and shadow, so there the
// figures are printed but never checked.
std::optional<std::string> memoryGrowth(const usage& before, const usage& after);

// One row of the before/after table, printed at once.
void printRow(const std::string& kind, int drops, const usage& before, const usage& after);
void printHeading(const std::string& title);

// The deterministic byte at offset of a relay connection's stream: it
// depends on the position, so a byte lost, repeated or moved shows.
inline char patternByte(std::uint64_t seed, std::uint64_t offset) {
  return static_cast<char>((offset * 131 + (offset >> 8) * 7 + seed) & 0xff);
}

// What the relays carry between two drops before the next one.
inline constexpr std::uint64_t relayProgress = 64 * 1024;

// Clients of an exposed port, each on a thread of its own: connect, send
// the pattern in chunks and read each chunk's echo back before the next,
// checking every byte; when the connection ends (the agent's session was
// dropped), connect again. Paused, they close their connections and wait.
class relayClients {
 public:
  // port(): the exposed port now, or none while the device is away.
  relayClients(int count, std::function<std::optional<std::uint16_t>()> port);
  ~relayClients();
  relayClients(const relayClients&) = delete;
  relayClients& operator=(const relayClients&) = delete;

  void pause();  // returns once every client has closed its connection
  void resume();

  std::uint64_t bytesEchoed() const { return echoed_; }
  std::uint64_t connections() const { return connections_; }
  // Bytes that came back different from what was sent at their offset.
  std::uint64_t corrupt() const { return corrupt_; }
  std::string firstCorruption() const;

 private:
  void run(int client);
  void relayOnce(int client, std::uint16_t port, std::uint64_t seed);

  std::function<std::optional<std::uint16_t>()> port_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int> active_{0};
  std::atomic<std::uint64_t> echoed_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> corrupt_{0};
  mutable std::mutex mutex_;
  std::string firstCorruption_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrel::soak
