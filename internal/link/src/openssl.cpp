// OpenSSL handle helpers.
#include "link/openssl.hpp"

#include <openssl/err.h>

namespace kestrel::link::ossl {

// Reports the oldest queued error, then empties the thread's queue so leftovers cannot be blamed
// for a later failure. OpenSSL's short reason is preferred to the formatted code.
Error LastError(std::string_view what) {
  unsigned long code = ERR_peek_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  std::string message(what);
  message += ": ";
  message += code != 0 ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : buf : buf;
  return Error::plain(std::move(message));
}

// The BIO reads the caller's bytes in place, so they must outlive it.
Bio MemoryBio(std::string_view bytes) {
  return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace kestrel::link::ossl
