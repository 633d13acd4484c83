#include "link/reactor_slots.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrel::link {
namespace {

using boost::asio::ip::tcp;

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Heap bytes a burst of `count` sockets takes on io, the reactor already
// running; the sockets' own storage is made beforehand.
long heapForSockets(boost::asio::io_context& io, int count) {
#if defined(__GLIBC__)
  std::vector<tcp::socket> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  const auto before = ::mallinfo2().uordblks;
  for (int i = 0; i < count; ++i) {
    sockets.emplace_back(io);
    sockets.back().open(tcp::v4());
  }
  return static_cast<long>(::mallinfo2().uordblks) - static_cast<long>(before);
#else
  (void)io;
  (void)count;
  return 0;
#endif
}

TEST(ReactorSlots, ABurstAfterTheReserveMakesNoRecords) {
  constexpr int burst = 64;
  // Without the reserve, each socket of the burst makes a record of its own.
  boost::asio::io_context plain;
  tcp::socket first(plain);  // starts the reactor
  const long unreserved = heapForSockets(plain, burst);
  // A sanitizer's allocator does not show in glibc's figures.
  if (unreserved == 0) GTEST_SKIP() << "no heap figures from this allocator";
  EXPECT_GT(unreserved, burst * 64L);

  boost::asio::io_context reserved;
  reserveReactorSlots(reserved.get_executor(), burst);
  EXPECT_LT(heapForSockets(reserved, burst), burst * 8L);
}

TEST(ReactorSlots, KeepsNoDescriptorAndStopsAtTheProcessLimit) {
  const int before = openDescriptors();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(before + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  boost::asio::io_context io;
  reserveReactorSlots(io.get_executor(), 1000);
  ::setrlimit(RLIMIT_NOFILE, &old);
  // The reactor's own descriptors (its epoll and wake-up) stay with it.
  EXPECT_LE(openDescriptors(), before + 3);
  tcp::socket s(io);
  EXPECT_NO_THROW(s.open(tcp::v4()));
}

}  // namespace
}  // namespace kestrel::link
