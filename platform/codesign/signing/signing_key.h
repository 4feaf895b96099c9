#pragma once

#include <memory>
#include <string_view>

#include "platform/codesign/signature_block.h"

namespace platform::codesign {

// An Ed25519 private key, read from PEM (PKCS#8, as `openssl genpkey -algorithm ed25519`
// writes it). Throws CodeSignError(badKey) for anything else.
class SigningKey {
  public:
    static SigningKey fromPem(std::string_view pem);
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    const PublicKey& publicKey() const { return publicKey_; }
    Signature sign(std::string_view message) const;

  private:
    struct Impl;
    explicit SigningKey(std::unique_ptr<Impl> impl, const PublicKey& publicKey);
    std::unique_ptr<Impl> impl_;
    PublicKey publicKey_{};
};

}  // namespace platform::codesign
