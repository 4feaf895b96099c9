/*
 * Reads and writes the signature block at the end of a file and builds the message that the
 * signature covers. Both readers narrow the file to its last 381 bytes (28 of trailer, 353 of
 * block) or fewer and pass them to parseTail(), which works backward from the magic to the length
 * and then the block. encodeSignatureBlock() writes the same layout forward, so the two must
 * change together. Parsing shows only that a block is well-formed; it does not verify the
 * signature.
 */
#include "platform/codesign/signature_block.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/codesign/errors.h"

namespace platform::codesign {
namespace {

// The explicit length keeps the final NUL, which a view made from the bare literal would drop.
constexpr std::string_view kMessageTag{"Marrowlink code signature v1\0", 29};
constexpr std::size_t kMinBlockSize = 2 + 1 + 32 + 64;

[[noreturn]] void malformed(const std::string& why) {
    throw CodeSignError(CodeSignError::Kind::invalidSignature, "malformed signature block: " + why);
}

// Needs at least four bytes. The cast stops a negative char from sign-extending over the higher
// bytes; 00 00 00 6c reads as 108.
std::uint32_t readU32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[i]);
    return value;
}

template <std::size_t N>
std::array<std::uint8_t, N> readArray(std::string_view bytes) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

// `tail` holds the last bytes of a file of `fileSize` bytes: all of it, or at least as many as
// the largest block and its trailer take.
std::optional<AppendedSignature> parseTail(std::string_view tail, std::uint64_t fileSize) {
    if (!tail.ends_with(kSignatureMagic)) return std::nullopt;
    if (tail.size() < kTrailerSize) malformed("truncated");
    std::uint32_t blockLength = readU32(tail.substr(tail.size() - kTrailerSize, 4));
    if (blockLength < kMinBlockSize || blockLength > kMaxBlockSize) malformed("bad block length");
    // Keeps the subtraction below from wrapping when a short file claims a long block.
    if (blockLength > tail.size() - kTrailerSize) malformed("truncated");
    std::string_view block = tail.substr(tail.size() - kTrailerSize - blockLength, blockLength);
    if (static_cast<std::uint8_t>(block[0]) != kSignatureVersion) malformed("unknown version");
    std::size_t idLength = static_cast<std::uint8_t>(block[1]);
    // Keeps the field offsets below in range and leaves no unaccounted bytes. A 10-character
    // identifier needs 2 + 10 + 32 + 64 = 108; in a 1000-byte file the code is then 1000 - 28 -
    // 108 = 864 bytes long.
    if (blockLength != 2 + idLength + 32 + 64) malformed("length mismatch");

    AppendedSignature out;
    out.codeLength = fileSize - kTrailerSize - blockLength;
    out.block.identifier = std::string(block.substr(2, idLength));
    if (!isValidIdentifier(out.block.identifier)) malformed("bad identifier");
    out.block.publicKey = readArray<32>(block.substr(2 + idLength, 32));
    out.block.signature = readArray<64>(block.substr(2 + idLength + 32, 64));
    return out;
}

}  // namespace

bool isValidIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > kMaxIdentifierLength) return false;
    return std::all_of(identifier.begin(), identifier.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

// Signer and verifier must build identical bytes, so a change here invalidates existing
// signatures. The identifier must be at most 255 bytes long for its length to fit the single byte.
std::string signedMessage(const Digest& codeDigest, std::string_view identifier) {
    std::string message(kMessageTag);
    message.append(reinterpret_cast<const char*>(codeDigest.data()), codeDigest.size());
    message.push_back(static_cast<char>(identifier.size()));
    message.append(identifier);
    return message;
}

std::string encodeSignatureBlock(const SignatureBlock& block) {
    if (!isValidIdentifier(block.identifier))
        throw CodeSignError(CodeSignError::Kind::invalidSignature, "invalid identifier");
    std::string out;
    out.push_back(static_cast<char>(kSignatureVersion));
    out.push_back(static_cast<char>(block.identifier.size()));
    out.append(block.identifier);
    out.append(reinterpret_cast<const char*>(block.publicKey.data()), block.publicKey.size());
    out.append(reinterpret_cast<const char*>(block.signature.data()), block.signature.size());
    // Taken before the trailer is appended, because the stored length counts the block alone.
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(length >> shift));
    out.append(kSignatureMagic);
    return out;
}

std::optional<AppendedSignature> readAppendedSignature(int fd, std::uint64_t fileSize) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kTrailerSize + kMaxBlockSize));
    std::string tail(want, '\0');
    std::size_t done = 0;
    while (done < want) {
        ssize_t n = ::pread(fd, tail.data() + done, want - done,
                            static_cast<off_t>(fileSize - want + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read signature");
        }
        // End of file before `want` bytes means the file is now shorter than fileSize; without
        // this the loop would never finish.
        if (n == 0) throw std::system_error(EIO, std::generic_category(), "code shrank");
        done += static_cast<std::size_t>(n);
    }
    return parseTail(tail, fileSize);
}

std::optional<AppendedSignature> parseAppendedSignature(std::string_view file) {
    std::size_t keep = std::min(file.size(), kTrailerSize + kMaxBlockSize);
    return parseTail(file.substr(file.size() - keep), file.size());
}

}  // namespace platform::codesign
