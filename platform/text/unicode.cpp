/*
 * Runs the text operations that rest on ICU: case mapping, splitting into grapheme clusters and
 * comparison by NFC form. Case mapping and normalization copy the UTF-8 into ICU strings, while
 * graphemes walks the caller's own bytes and returns views into them. Text handed to ICU is first
 * held to INT32_MAX bytes, and ICU status codes become exceptions through check.
 */
#include "platform/text/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace platform::text {
namespace {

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
    // The null first argument makes ICU allocate the UText; the deleter closes it even when a
    // later check throws.
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    check(status, "utext_openUTF8");
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Must come before the iterator is used, as creation gives no usable object on failure.
    check(status, "createCharacterInstance");
    breaks->setText(utext.get(), status);
    check(status, "BreakIterator::setText");
    std::int32_t start = breaks->first();
    // Over a UTF-8 UText, boundaries are byte offsets. "e", U+0301 and "x" give 0, 3, 4, so the
    // views take 3 bytes and 1 byte.
    for (std::int32_t next = breaks->next(); next != icu::BreakIterator::DONE;
         start = next, next = breaks->next()) {
        auto from = static_cast<std::size_t>(start);
        out.push_back(text.substr(from, static_cast<std::size_t>(next) - from));
    }
    return out;
}

// Builds the whole vector of views to count them, so it costs as much as graphemes.
std::size_t graphemeCount(std::string_view text) {
    return graphemes(text).size();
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
    // ICU calls do nothing once status holds a failure, so one check covers both.
    check(status, "Normalizer2::normalize");
    return na == nb;
}

}  // namespace platform::text
