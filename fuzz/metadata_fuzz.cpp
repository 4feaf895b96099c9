// Metadata::decode: ClientError, or the JSON parser's errors for decoded bytes that are no JSON;
// scramble then decode gives an object document back.
#include "fuzz/json_input.h"
#include "model/client_error.h"
#include "model/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzzText(data, size);
    try {
        nlohmann::json document = Metadata::decode(text);
        FUZZ_CHECK(document.is_object());
    } catch (const ClientError& error) {
        FUZZ_CHECK(error.message() == "入口配置解析失败");
    } catch (const nlohmann::json::parse_error&) {
    } catch (const platform::JsonError&) {
    }

    auto original = fuzzJson(data, size);
    if (!original || !original->is_object()) return 0;
    FUZZ_CHECK(Metadata::decode(Metadata::scramble(text)) == *original);
    return 0;
}
