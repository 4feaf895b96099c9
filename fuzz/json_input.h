#pragma once

#include <optional>

#include "fuzz/fuzz_check.h"
#include "platform/text/json.h"

// The document a model target decodes, as the client reads one: none for text that is no JSON.
inline std::optional<nlohmann::json> fuzzJson(const std::uint8_t* data, std::size_t size) {
    try {
        return platform::parseJson(fuzzText(data, size));
    } catch (const nlohmann::json::parse_error&) {
    } catch (const platform::JsonError&) {
    }
    return std::nullopt;
}
