#pragma once

// Owning handles for the libgcrypt objects this library creates, and the library's one-time
// set-up. Internal to platform/codesign. libgcrypt rather than OpenSSL: the daemon already maps
// it (through libsystemd), and verifying needs nothing more.

#include <gcrypt.h>

#include <memory>

namespace platform::codesign::detail {

// Sets libgcrypt up once per process; throws std::runtime_error when it is older than built for.
void initGcrypt();

struct SexpFree {
    void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

struct MdClose {
    void operator()(gcry_md_hd_t md) const { gcry_md_close(md); }
};
using Md = std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, MdClose>;

}  // namespace platform::codesign::detail
