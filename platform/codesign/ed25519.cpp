#include "platform/codesign/ed25519.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/codesign/gcrypt_handles.h"

namespace platform::codesign {
namespace {

// The order L of the Ed25519 base point, little-endian as S is encoded.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S < L, compared from the most significant byte. An S at or past L is another encoding of a
// valid signature's S; RFC 8032 refuses it, so one signature has one form.
bool canonicalS(const Signature& signature) {
    for (std::size_t i = kGroupOrder.size(); i-- > 0;) {
        const std::uint8_t s = signature[32 + i];
        if (s != kGroupOrder[i]) return s < kGroupOrder[i];
    }
    return false;
}

}  // namespace

bool verifyEd25519(const PublicKey& key, std::string_view message, const Signature& signature) {
    if (!canonicalS(signature) || message.size() > (1u << 20)) return false;
    detail::initGcrypt();
    gcry_sexp_t raw = nullptr;
    if (gcry_sexp_build(&raw, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                        static_cast<int>(key.size()), key.data()) != 0)
        return false;
    detail::Sexp publicKey(raw);
    if (gcry_sexp_build(&raw, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                        signature.data() + 32) != 0)
        return false;
    detail::Sexp sig(raw);
    if (gcry_sexp_build(&raw, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                        static_cast<int>(message.size()), message.data()) != 0)
        return false;
    detail::Sexp data(raw);
    return gcry_pk_verify(sig.get(), data.get(), publicKey.get()) == 0;
}

}  // namespace platform::codesign
