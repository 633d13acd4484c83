// Owning handles for OpenSSL objects, and the OpenSSL error queue as an Error.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "link/error.hpp"

namespace kestrel::link::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Req = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

// The reason of the first error in OpenSSL's queue (the specific one; the last
// is often only a generic provider error), clearing the queue.
Error LastError(std::string_view what);

// A read-only memory BIO over bytes that outlive it.
Bio MemoryBio(std::string_view bytes);

// Everything written to a memory BIO, as text.
std::string BioText(BIO* bio);

}  // namespace kestrel::link::ossl
