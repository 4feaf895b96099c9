#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::base64 {

// Standard alphabet of RFC 4648 with "=" padding to a multiple of four.
std::string encode(std::string_view bytes);

// Strict: only the standard alphabet, the length a multiple of four, at most two "=" and only
// at the end. Anything else (blanks and line breaks included) gives no value.
std::optional<std::string> decode(std::string_view text);

}  // namespace platform::base64
