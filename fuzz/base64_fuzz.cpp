// Base64: encode then decode gives the bytes back; decoded text is of the promised shape and
// says the same as its own encoding (bits past the last byte may differ: they are not checked).
#include "fuzz/fuzz_check.h"
#include "platform/url/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes = fuzzText(data, size);
    std::string encoded = platform::base64::encode(bytes);
    FUZZ_CHECK(encoded.size() % 4 == 0);
    FUZZ_CHECK(platform::base64::decode(encoded) == std::string(bytes));
    if (auto decoded = platform::base64::decode(bytes)) {
        std::size_t padding = bytes.ends_with("==") ? 2 : bytes.ends_with("=") ? 1 : 0;
        FUZZ_CHECK(bytes.size() % 4 == 0);
        FUZZ_CHECK(decoded->size() == bytes.size() / 4 * 3 - padding);
        std::string again = platform::base64::encode(*decoded);
        FUZZ_CHECK(platform::base64::decode(again) == decoded);
        // Only the last group may be written differently.
        if (!bytes.empty())
            FUZZ_CHECK(again.substr(0, again.size() - 4) == bytes.substr(0, bytes.size() - 4));
    }
    return 0;
}
