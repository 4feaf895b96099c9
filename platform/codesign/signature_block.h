#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/digest.h"

// The signature that a signed executable carries at its end, the way kernel modules carry
// theirs. All integers are big-endian.
//
//   code bytes                  everything before the block; what the signature covers
//   block:
//     u8   version              1
//     u8   identifier length L  1..255
//     L    identifier           see isValidIdentifier
//     32   signer's Ed25519 public key
//     64   Ed25519 signature over signedMessage(SHA-256(code bytes), identifier)
//   trailer:
//     u32  block length         2 + L + 96
//     24   magic                "~Marrowlink signature~\n" followed by a NUL
//
// ELF loaders ignore bytes past the program's own end, so a signed executable still runs.
namespace platform::codesign {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::string_view kSignatureMagic{"~Marrowlink signature~\n\0", 24};
inline constexpr std::size_t kTrailerSize = 4 + kSignatureMagic.size();
inline constexpr std::uint8_t kSignatureVersion = 1;
inline constexpr std::size_t kMaxIdentifierLength = 255;
inline constexpr std::size_t kMaxBlockSize = 2 + kMaxIdentifierLength + 32 + 64;
// Code past this size is neither signed nor verified: a check must stay bounded.
inline constexpr std::uint64_t kMaxCodeSize = std::uint64_t{1} << 30;

// Identifiers are reverse-DNS style names: 1..255 of A-Z a-z 0-9 '.' '-' '_'. The narrow set
// keeps them quotable in requirement text without escapes.
bool isValidIdentifier(std::string_view identifier);

struct SignatureBlock {
    std::string identifier;
    PublicKey publicKey{};
    Signature signature{};
};

// The bytes that the Ed25519 signature covers: a domain tag, the code digest, the identifier.
std::string signedMessage(const Digest& codeDigest, std::string_view identifier);

// Block and trailer, ready to append to the code bytes.
std::string encodeSignatureBlock(const SignatureBlock& block);

struct AppendedSignature {
    std::uint64_t codeLength = 0;  // bytes before the block
    SignatureBlock block;
};

// Reads the block at the end of an open file of `fileSize` bytes. No value when the file does
// not end in the magic trailer (unsigned code). Throws CodeSignError(invalidSignature) for a
// block that is truncated, oversized or malformed; std::system_error for read errors.
std::optional<AppendedSignature> readAppendedSignature(int fd, std::uint64_t fileSize);

// Same for code held in memory.
std::optional<AppendedSignature> parseAppendedSignature(std::string_view file);

}  // namespace platform::codesign
