#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

namespace platform {

// A document that is not JSON, or not acceptable JSON (a bare scalar at the top, nesting too
// deep to handle safely, a number too large for a double, a raw NUL anywhere in the text).
struct JsonError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses UTF-8 text "without options": only an object or an array at the top level, nesting
// capped at kMaxJsonDepth. Throws nlohmann's parse_error or JsonError.
nlohmann::json parseJson(std::string_view text);

}  // namespace platform
