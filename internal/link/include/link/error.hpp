// Errors as values: a plain error with a fixed message, a wrapping error that
// reads "prefix: cause" and keeps its cause reachable, and the stop kind that
// ends the agent for good. An empty Error means success.
#pragma once

#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace kestrel::link {

class Error {
 public:
  enum class Kind { plain, stopped };

  Error() = default;  // no error

  // A fixed message.
  static Error plain(std::string message);
  // The stop kind: its message is exactly the reason.
  static Error stopped(std::string reason);
  // "prefix: cause", with the cause reachable.
  static Error wrap(std::string_view prefix, Error cause);
  // Any message with a reachable cause; for errors whose text is not simply "prefix: cause".
  static Error withCause(std::string message, Error cause);
  // A platform error (file system, sockets, TLS, WebSocket), keeping its code.
  static Error fromCode(std::error_code code);
  static Error fromCode(std::error_code code, std::string_view what);
  static Error fromCode(const boost::system::error_code& code) {
    return fromCode(std::error_code(code));
  }
  static Error fromCode(const boost::system::error_code& code, std::string_view what) {
    return fromCode(std::error_code(code), what);
  }

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  const std::string& message() const noexcept;
  Kind kind() const noexcept;
  // The wrapped cause; an empty Error when there is none.
  Error cause() const;
  // The platform code when this error came from one, otherwise an empty code.
  std::error_code code() const noexcept;

 private:
  struct Node {
    std::string message;
    Kind kind = Kind::plain;
    std::error_code code;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The stop test: the first error of the stop kind in the chain of causes.
std::optional<Error> FindStopped(const Error& err);

// True when this error or one of its causes has exactly this message.
bool HasInChain(const Error& err, std::string_view message);

// A value or an error, never both.
template <class T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : state_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(state_);
  }

 private:
  std::variant<T, Error> state_;
};

}  // namespace kestrel::link
