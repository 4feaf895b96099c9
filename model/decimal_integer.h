#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Gateway records write integers as decimal text: an optional "+" or "-", then at least one
// digit, nothing else (no spaces). Out of the signed 64-bit range gives no value.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text) noexcept;
