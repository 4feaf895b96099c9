/*
 * Signs an executable by rebuilding it in memory: an earlier signature is cut off, the remaining
 * code is hashed, and a new block is appended before the file is replaced. The identifier and the
 * key are checked before the file is opened, and the write comes last, so a failure in any earlier
 * step leaves the file as it was.
 */
#include "platform/codesign/signing/signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/codesign/code.h"
#include "platform/codesign/errors.h"
#include "platform/codesign/signing/signing_key.h"
#include "platform/fs/files.h"

namespace platform::codesign {

SigningInfo sign(const std::filesystem::path& path, std::string_view privateKeyPem,
                 std::string_view identifier) {
    if (!isValidIdentifier(identifier))
        throw CodeSignError(CodeSignError::Kind::invalidSignature,
                            "identifier must be 1-255 of A-Z a-z 0-9 . - _");
    SigningKey key = SigningKey::fromPem(privateKeyPem);

    // Resolve the bundle rule once, then work on the file it names.
    Code code = Code::atPath(path);
    std::filesystem::path file = Code::mainExecutable(path);
    struct stat st {};
    if (::fstat(code.fd(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "stat " + file.string());
    std::string bytes =
        fs::readFile(file, static_cast<std::size_t>(kMaxCodeSize + kMaxBlockSize + kTrailerSize));
    // Without this the new digest would cover the old block as well. The size check has to follow
    // it, so that signed code of exactly kMaxCodeSize can be signed again.
    if (auto earlier = parseAppendedSignature(bytes)) bytes.resize(earlier->codeLength);
    if (bytes.size() > kMaxCodeSize)
        throw CodeSignError(CodeSignError::Kind::invalidSignature, "code too large to sign");

    SigningInfo info{std::string(identifier), key.publicKey(), sha256(bytes)};
    bytes += encodeSignatureBlock(
        {info.identifier, info.signer, key.sign(signedMessage(info.cdhash, info.identifier))});
    // The mask drops the file-type bits from st_mode.
    fs::writeFileAtomic(file, bytes, st.st_mode & 07777, fs::Existing::KeepOwnerAndMode);
    return info;
}

}  // namespace platform::codesign
