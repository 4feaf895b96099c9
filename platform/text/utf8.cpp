// The scalar-level rules, without ICU: the daemon uses only these.
#include <cstdint>

#include "platform/text/unicode.h"

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Scalar {
    char32_t value;
    std::size_t length;  // bytes consumed; an ill-formed sequence consumes its maximal subpart
    bool valid;
};

// Strict UTF-8 (no overlongs, surrogates or values past U+10FFFF). Done by hand rather than
// with ICU's macros, which do not build under our warning flags.
Scalar decodeAt(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {kReplacement, 1, false};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) return {kReplacement, k, false};
        unsigned char trail = byte(i + k);
        if (trail < low || trail > high) return {kReplacement, k, false};
        low = 0x80;
        high = 0xBF;
        value = (value << 6) | (trail & 0x3Fu);
    }
    return {value, k, true};
}

// Unicode's White_Space property, which the standard keeps stable; the daemon needs only these
// rules, so they do not cost it ICU.
bool isWhiteSpace(const Scalar& s) {
    if (!s.valid) return false;
    const char32_t c = s.value;
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

std::string trim(std::string_view text) {
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        Scalar s = decodeAt(text, i);
        if (!isWhiteSpace(s)) {
            if (begin == text.size()) begin = i;
            end = i + s.length;
        }
        i += s.length;
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

bool startsWithWhiteSpace(std::string_view text) {
    return !text.empty() && isWhiteSpace(decodeAt(text, 0));
}

std::optional<char32_t> singleScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    Scalar s = decodeAt(text, 0);
    if (!s.valid || s.length != text.size()) return std::nullopt;
    return s.value;
}

void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits,
               bool upper) {
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += hex[(value >> shift) & 0xF];
}

DecodedScalar decodeScalar(std::string_view text, std::size_t at) {
    const Scalar s = decodeAt(text, at);
    return {s.valid ? std::optional<char32_t>(s.value) : std::nullopt, s.length};
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Scalar s = decodeAt(text, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

}  // namespace platform::text
