// parseJson: only parse_error or JsonError; what it accepts prints back to the same value.
#include "fuzz/fuzz_check.h"
#include "platform/text/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzzText(data, size);
    nlohmann::json value;
    try {
        value = platform::parseJson(text);
    } catch (const nlohmann::json::parse_error&) {
        return 0;
    } catch (const platform::JsonError&) {
        return 0;
    }
    FUZZ_CHECK(value.is_object() || value.is_array());
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    std::string printed = value.dump();
    FUZZ_CHECK(platform::parseJson(printed) == value);
    FUZZ_CHECK(platform::parseJson(value.dump(1)) == value);
    return 0;
}
