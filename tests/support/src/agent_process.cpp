// Reading the agent's memory and sockets from /proc, and the network
// namespace guard.
#include "testsupport/agent_process.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace kestrel::testsupport {
namespace {

// The inodes of the sockets pid holds open.
std::set<std::string> socketInodes(pid_t pid) {
  // Filled from symlink targets under /proc/<pid>/fd; empty when that directory cannot be opened,
  // because the ec overload then yields an empty range instead of throwing.
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor closed between the listing and the readlink sets ec and is skipped.
    if (!ec && target.starts_with("socket:[")) {
      // Cuts the inode out of the brackets: "socket:[12345]" has 14 characters, so 5 are taken
      // from position 8, giving "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The descriptor number under which pid holds the socket with that inode.
std::optional<int> descriptorOf(pid_t pid, const std::string& inode) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A link that can no longer be read gives an empty path, which matches no inode.
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]") {
      return std::stoi(entry.path().filename().string());
    }
  }
  return std::nullopt;
}

}  // namespace

// The value of a kB line in /proc/<pid>/status, in bytes: "VmHWM: 2048 kB" gives 2097152. None
// when the process is gone, the field is missing or its value is not a number.
std::optional<std::int64_t> StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a field from matching a longer name that starts with it.
    if (line.starts_with(field + ":")) {
      std::istringstream fields(line.substr(field.size() + 1));
      std::int64_t kib = 0;
      if (fields >> kib) return kib * 1024;
    }
  }
  return std::nullopt;
}

// Writing 5 to clear_refs lowers the kernel's peak resident size to the current one, so this has
// to come before the starting peak is read.
PeakGrowth::PeakGrowth(pid_t pid) : pid_(pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  // The write reaches the kernel only on the flush, so success can be judged only after it.
  clear.flush();
  reset_ = clear.good();
  start_ = StatusBytes(pid, "VmHWM");
}

std::optional<std::int64_t> PeakGrowth::bytes() const {
  auto now = StatusBytes(pid_, "VmHWM");
  if (!now || !start_) return std::nullopt;
  return *now - *start_;
}

// The kernel's table covers the whole network namespace, so a row counts only if its inode is also
// among the sockets pid holds.
std::optional<int> UserTimeoutOfConnection(pid_t pid, std::uint16_t remotePort) {
  auto mine = socketInodes(pid);
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::optional<std::string> inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    auto colon = remote.find(':');
    if (colon == std::string::npos || state != "01") continue;  // established only
    // The port is in hexadecimal after the colon: "0100007F:01BB" is port 443.
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) != remotePort) continue;
    if (mine.count(node) != 0) inode = node;
  }
  if (!inode) return std::nullopt;
  auto fd = descriptorOf(pid, *inode);
  if (!fd) return std::nullopt;

  int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return std::nullopt;
  // The copy refers to the same open socket, so the option read through it is the one the other
  // process set. The kernel demands ptrace-level permission over pid for this.
  int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, *fd, 0));
  ::close(process);
  if (copy < 0) return std::nullopt;
  int value = -1;
  socklen_t len = sizeof value;
  int rc = ::getsockopt(copy, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &len);
  ::close(copy);
  if (rc != 0) return std::nullopt;
  return value;
}

// Moves only the calling thread into the new namespace; home is kept open as the way back.
std::unique_ptr<NetworkNamespace> NetworkNamespace::enter(std::string& why) {
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    why = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return nullptr;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("cannot make a network namespace (unshare: ") + std::strerror(errno) +
          "); these tests need root or CAP_SYS_ADMIN";
    ::close(home);
    return nullptr;
  }
  // From here the object owns home, so the failure return below also puts the thread back.
  std::unique_ptr<NetworkNamespace> made(new NetworkNamespace(home));
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  // A new namespace's loopback starts down. Its flags are read first so that IFF_UP is added to
  // them and the others are kept.
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  if (s >= 0) ::close(s);
  if (!up) {
    why = std::string("cannot bring up the namespace's loopback: ") + std::strerror(errno);
    return nullptr;
  }
  return made;
}

// Must run on the thread that called enter, since setns moves just the calling thread.
NetworkNamespace::~NetworkNamespace() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

}  // namespace kestrel::testsupport
