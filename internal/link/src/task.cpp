// The end of the process for an exception that escaped a task: status 70
// (EX_SOFTWARE), which the service manager answers with a restart.
#include "link/task.hpp"

#include <cxxabi.h>
#include <sysexits.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <typeinfo>

#include "link/log.hpp"

namespace kestrel::link {
namespace {

std::string typeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? demangled.get() : type->name();
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return typeName(abi::__cxa_current_exception_type()) + ": " + x.what();
  } catch (...) {
    return typeName(abi::__cxa_current_exception_type());
  }
}

}  // namespace

void DieOfException(std::exception_ptr e) noexcept {
  try {
    LogLine("unexpected exception " + describe(e));
  } catch (...) {
    // Out of memory while describing it: the bare words still go out, built
    // on the stack.
    char line[64];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::size_t n = std::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
    constexpr char words[] = "unexpected exception\n";
    for (char c : words) {
      if (c != '\0' && n < sizeof line) line[n++] = c;
    }
    (void)::write(STDERR_FILENO, line, n);
  }
  std::_Exit(EX_SOFTWARE);
}

boost::asio::awaitable<bool> Cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

namespace detail {

bool isCancellation(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, CancelAsValue(std::move(task)), [](std::exception_ptr e) {
    if (e) DieOfException(e);
  });
}

}  // namespace kestrel::link
