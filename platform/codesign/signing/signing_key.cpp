/*
 * Loads an Ed25519 private key from PEM and signs messages with it through OpenSSL. fromPem() does
 * the checking and extracts the public key once, so a constructed SigningKey holds a key of the
 * right type. Impl keeps the OpenSSL types out of the header.
 */
#include "platform/codesign/signing/signing_key.h"

#include <openssl/pem.h>

#include "platform/codesign/errors.h"
#include "platform/codesign/signing/openssl_handles.h"

namespace platform::codesign {

struct SigningKey::Impl {
    detail::PKey key;
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, const PublicKey& publicKey)
    : impl_(std::move(impl)), publicKey_(publicKey) {}
// The moves and the destructor are defined here because unique_ptr can destroy an Impl only where
// the type is complete. A moved-from key has no Impl and must not be used to sign.
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::fromPem(std::string_view pem) {
    auto bad = [](const char* why) {
        return CodeSignError(CodeSignError::Kind::badKey, std::string("signing key: ") + why);
    };
    // The limit also keeps the cast to int below in range.
    if (pem.size() > 64 * 1024) throw bad("too large");
    detail::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw bad("out of memory");
    // A null passphrase callback with no user data makes encrypted keys fail instead of
    // prompting on the terminal.
    auto noPassphrase = [](char*, int, int, void*) { return 0; };
    detail::PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key) throw bad("not a PEM private key");
    // The PEM reader accepts other key types too, so an RSA key gets this far.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw bad("not an Ed25519 key");
    PublicKey publicKey{};
    // Holds the buffer's capacity on entry to the call and the number of bytes written afterwards.
    std::size_t size = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &size) != 1 ||
        size != publicKey.size())
        throw bad("no public key");
    return SigningKey(std::make_unique<Impl>(Impl{std::move(key)}), publicKey);
}

Signature SigningKey::sign(std::string_view message) const {
    detail::MdCtx ctx(EVP_MD_CTX_new());
    Signature signature{};
    std::size_t size = signature.size();
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL therefore takes
    // the message in one call, not in pieces.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        size != signature.size())
        throw CodeSignError(CodeSignError::Kind::badKey, "Ed25519 signing failed");
    return signature;
}

}  // namespace platform::codesign
