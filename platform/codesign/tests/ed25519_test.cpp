/*
 * Checks signature verification against published Ed25519 vectors and altered copies of them.
 * fromHex turns the hex text into byte arrays when the constants are initialized, withOrderAdded
 * derives one more bad signature, and a single table drives verifyEd25519 with the answer expected
 * for each combination of key, message and signature.
 */
#include "platform/codesign/ed25519.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::codesign {
namespace {

// Byte i comes from digits 2i and 2i + 1, so "d75a" gives 0xd7, 0x5a. When no digits are left for
// a byte, std::stoi or substr throws; digits past 2 * N are ignored.
template <std::size_t N>
std::array<std::uint8_t, N> fromHex(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

// RFC 8032, section 7.1, tests 1 and 2.
const PublicKey kKey1 =
    fromHex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const Signature kSig1 = fromHex<64>(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b");
const PublicKey kKey2 =
    fromHex<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const Signature kSig2 = fromHex<64>(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
    "1d8c387b2eaeb4302aeeb00d291612bb0c00");

// The same signature with the group order added to S: the equation still holds for it, so only
// the range check refuses it.
Signature withOrderAdded(Signature signature) {
    const auto order =
        fromHex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // S is the second half of the signature, least significant byte first, so the addition runs
    // upwards from byte 32. For kSig1 the first step is 0x5f + 0xed = 0x14c: 0x4c is stored and 1
    // carried. The top byte becomes 0x0b + 0x10 = 0x1b, so nothing is lost beyond 32 bytes.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        carry += signature[32 + i] + order[i];
        signature[32 + i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    return signature;
}

TEST(Ed25519, VerifiesExactlyTheSignaturesOfTheKey) {
    Signature flippedR = kSig1;
    flippedR[0] ^= 0x01;
    Signature zero{};
    struct Case {
        const char* name;
        PublicKey key;
        std::string message;
        Signature signature;
        bool valid;
    } const cases[] = {
        {"empty message", kKey1, "", kSig1, true},
        {"one-byte message", kKey2, "\x72", kSig2, true},
        {"another message", kKey1, "x", kSig1, false},
        {"another key", kKey2, "", kSig1, false},
        {"R changed", kKey1, "", flippedR, false},
        {"S not reduced", kKey1, "", withOrderAdded(kSig1), false},
        {"all zero", kKey1, "", zero, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifyEd25519(c.key, c.message, c.signature), c.valid) << c.name;
}

}  // namespace
}  // namespace platform::codesign
