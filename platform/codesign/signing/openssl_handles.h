#pragma once

// Owning handles for the OpenSSL objects this library creates. Internal to platform/codesign.

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace platform::codesign::detail {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};

using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

}  // namespace platform::codesign::detail
