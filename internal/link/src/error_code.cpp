// The link library's error category.
#include "link/error_code.hpp"

#include <string>

namespace kestrel::link {
namespace {

// Gives the library's own failures a Boost error category, so they travel as ordinary error codes.
// make_error_code pairs the enum's number with the single category object, whose message() turns
// it back into text.
class LinkCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kestrel.link"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::binaryRequired: return "binary frames required";
      case Errc::readLimit: return "more received than the reader allows";
    }
    // Reached by a number that is no listed Errc, since an error code can carry any int.
    return "unknown link error";
  }
};

}  // namespace

const boost::system::error_category& ErrorCategory() noexcept {
  // One shared instance, because categories are compared by address.
  static const LinkCategory category;
  return category;
}

boost::system::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), ErrorCategory()};
}

}  // namespace kestrel::link
