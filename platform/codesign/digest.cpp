/*
 * Computes SHA-256 digests of memory or of the first bytes of an open file through libgcrypt, and
 * writes digests as hex text. Both sha256() overloads create a Sha256, whose constructor runs the
 * library's one-time set-up before opening a handle, then feed it with update() and end with
 * finish().
 */
#include "platform/codesign/digest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/codesign/gcrypt_handles.h"

namespace platform::codesign {
namespace {

class Sha256 {
  public:
    Sha256() {
        detail::initGcrypt();
        gcry_md_hd_t md = nullptr;
        if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0)
            throw std::runtime_error("SHA-256 unavailable");
        md_.reset(md);
    }
    void update(const void* data, std::size_t size) { gcry_md_write(md_.get(), data, size); }
    Digest finish() {
        Digest out{};
        // The result lies in memory owned by the handle, so it is copied out before the handle is
        // closed.
        const unsigned char* result = gcry_md_read(md_.get(), GCRY_MD_SHA256);
        if (result == nullptr) throw std::runtime_error("SHA-256 final failed");
        std::copy_n(result, out.size(), out.begin());
        return out;
    }

  private:
    detail::Md md_;
};

void initOnce() {
    // Secure memory is for secrets; verifying holds none, and it would need locked pages.
    if (gcry_check_version(GCRYPT_VERSION) == nullptr)
        throw std::runtime_error("libgcrypt is older than " GCRYPT_VERSION);
    // If other code in the process has already set the library up, its settings are kept.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
}

}  // namespace

void detail::initGcrypt() {
    static std::once_flag once;
    // If initOnce() throws, the flag stays unset and the next call tries again.
    std::call_once(once, initOnce);
}

Digest sha256(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish();
}

Digest sha256(int fd, std::uint64_t length) {
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    std::uint64_t offset = 0;
    while (offset < length) {
        // A length of 2,500,000 is read as 1,048,576, 1,048,576 and 402,848 bytes, if no read
        // comes back short.
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
        // pread() leaves the descriptor's own offset alone, so one descriptor can be hashed
        // repeatedly.
        ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read code");
        }
        // End of file before `length`: without this the loop would not end, as the offset would
        // stop growing.
        if (n == 0)
            throw std::system_error(EIO, std::generic_category(), "code shorter than expected");
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return hash.finish();
}

std::string hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        // High half first: 0xAF gives "af".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xF]);
    }
    return out;
}

}  // namespace platform::codesign
