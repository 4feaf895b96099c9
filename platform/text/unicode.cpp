#include "platform/text/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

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

bool isWhiteSpace(const Scalar& s) {
    return s.valid && u_hasBinaryProperty(static_cast<UChar32>(s.value), UCHAR_WHITE_SPACE);
}

void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
}

// ICU indexes with 32-bit integers.
void checkSize(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::length_error("text too long for Unicode processing");
}

icu::UnicodeString toICU(std::string_view text) {
    checkSize(text);
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string fromICU(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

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

std::string upper(std::string_view text) {
    return fromICU(toICU(text).toUpper(icu::Locale::getRoot()));
}

std::string lower(std::string_view text) {
    return fromICU(toICU(text).toLower(icu::Locale::getRoot()));
}

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    checkSize(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    check(status, "utext_openUTF8");
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    check(status, "createCharacterInstance");
    breaks->setText(utext.get(), status);
    check(status, "BreakIterator::setText");
    std::int32_t start = breaks->first();
    for (std::int32_t next = breaks->next(); next != icu::BreakIterator::DONE;
         start = next, next = breaks->next()) {
        auto from = static_cast<std::size_t>(start);
        out.push_back(text.substr(from, static_cast<std::size_t>(next) - from));
    }
    return out;
}

std::size_t graphemeCount(std::string_view text) {
    return graphemes(text).size();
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

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Ill-formed bytes have no canonical form; replacing them would make unequal texts equal.
    if (!isValidUTF8(a) || !isValidUTF8(b)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    check(status, "Normalizer2::getNFCInstance");
    icu::UnicodeString na = nfc->normalize(toICU(a), status);
    icu::UnicodeString nb = nfc->normalize(toICU(b), status);
    check(status, "Normalizer2::normalize");
    return na == nb;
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
