/*
 * Parses strictly by requiring from_chars to consume the whole text, so "12a" and "" both give no
 * value.
 */
#include "model/decimal_integer.h"

#include <charconv>

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) noexcept {
    // from_chars takes "-" but not "+"; a sign is allowed once.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // Without this, "+-5" would be read as -5.
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}
