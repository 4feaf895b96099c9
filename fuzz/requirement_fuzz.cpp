// Requirement language: compile throws only CodeSignError(badRequirement); a requirement's
// printed form compiles to the same requirement and prints the same.
#include <optional>

#include "fuzz/fuzz_check.h"
#include "platform/codesign/errors.h"
#include "platform/codesign/requirement.h"

using platform::codesign::CodeSignError;
using platform::codesign::Requirement;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<Requirement> requirement;
    try {
        requirement.emplace(Requirement::compile(fuzzText(data, size)));
    } catch (const CodeSignError& error) {
        FUZZ_CHECK(error.kind() == CodeSignError::Kind::badRequirement);
        return 0;
    }
    const std::string text = requirement->text();
    Requirement again = Requirement::compile(text);
    FUZZ_CHECK(again == *requirement);
    FUZZ_CHECK(again.text() == text);
    return 0;
}
