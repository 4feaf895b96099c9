// The appended signature block: unsigned, or CodeSignError(invalidSignature), or a block that
// encodes back to exactly the bytes it was read from.
#include <optional>

#include "fuzz/fuzz_check.h"
#include "platform/codesign/errors.h"
#include "platform/codesign/signature_block.h"

namespace cs = platform::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view file = fuzzText(data, size);
    std::optional<cs::AppendedSignature> signature;
    try {
        signature = cs::parseAppendedSignature(file);
    } catch (const cs::CodeSignError& error) {
        FUZZ_CHECK(error.kind() == cs::CodeSignError::Kind::invalidSignature);
        FUZZ_CHECK(file.ends_with(cs::kSignatureMagic));
        return 0;
    }
    if (!signature) {
        FUZZ_CHECK(!file.ends_with(cs::kSignatureMagic));
        return 0;
    }
    FUZZ_CHECK(cs::isValidIdentifier(signature->block.identifier));
    std::string block = cs::encodeSignatureBlock(signature->block);
    FUZZ_CHECK(signature->codeLength + block.size() == file.size());
    FUZZ_CHECK(file.substr(signature->codeLength) == block);
    return 0;
}
