// Error values and the stop test.
#include "link/error.hpp"

namespace kestrel::link {

// Builds errors as immutable nodes that copies share, each with a message, a kind, a code and an
// optional cause. An Error without a node is the empty one, for which the accessors return neutral
// values. Wrapping puts a new node in front of the cause, and the searches at the end walk that
// chain from the outermost error inwards.
Error Error::plain(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), Kind::plain, {}, nullptr}));
}

Error Error::stopped(std::string reason) {
  return Error(std::make_shared<const Node>(Node{std::move(reason), Kind::stopped, {}, nullptr}));
}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += ": ";
  // Read before the cause is moved from below.
  message += cause.message();
  return withCause(std::move(message), std::move(cause));
}

// The new node is plain and has no code of its own, so a stop reason or a code underneath is found
// only by following cause().
Error Error::withCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), Kind::plain, {}, std::move(cause.node_)}));
}

Error Error::fromCode(std::error_code code) {
  return Error(std::make_shared<const Node>(Node{code.message(), Kind::plain, code, nullptr}));
}

Error Error::fromCode(std::error_code code, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += code.message();
  return Error(std::make_shared<const Node>(Node{std::move(message), Kind::plain, code, nullptr}));
}

const std::string& Error::message() const noexcept {
  // Gives the returned reference something lasting to point at when there is no node.
  static const std::string none;
  return node_ ? node_->message : none;
}

Error::Kind Error::kind() const noexcept { return node_ ? node_->kind : Kind::plain; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

std::error_code Error::code() const noexcept { return node_ ? node_->code : std::error_code(); }

std::optional<Error> FindStopped(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.kind() == Error::Kind::stopped) return e;
  }
  return std::nullopt;
}

// Compares whole messages: wrapping "b" with prefix "a" matches "a: b" and "b", but not "a".
bool HasInChain(const Error& err, std::string_view message) {
  for (Error e = err; e; e = e.cause()) {
    if (e.message() == message) return true;
  }
  return false;
}

}  // namespace kestrel::link
