/*
 * Converts between bytes and Base64 text, moving three bytes or four characters at a time through
 * a 24-bit group. Both directions rest on kAlphabet: encode indexes it, and decode looks
 * characters up in a reverse table built from it at compile time.
 */
#include "platform/url/base64.h"

#include <array>
#include <cstdint>

namespace platform::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes outside the alphabet hold -1, because 0 is the value of "A".
constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes fill n + 1 characters and "=" takes the rest: "f" makes the group 0x660000,
        // whose first two sextets are 25 and 32, so "Zg==".
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t value = 0;
        if (i < text.size() - padding) {
            std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
            if (v < 0) return std::nullopt;  // a third "=" lands here too
            value = static_cast<std::uint32_t>(v);
        }
        group = (group << 6) | value;
        if (i % 4 == 3) {
            // Padding counted as zero bits above; its bytes are dropped here, so "Zg==" keeps one
            // byte.
            std::size_t keep = i == text.size() - 1 ? 3 - padding : 3;
            for (std::size_t k = 0; k < keep; ++k)
                out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
            group = 0;
        }
    }
    return out;
}

}  // namespace platform::base64
