// Unicode helpers: never throw on any bytes, never alter bytes they only split or trim.
#include "fuzz/fuzz_check.h"
#include "platform/text/unicode.h"

namespace text = platform::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzzText(data, size);
    std::string trimmed = text::trim(input);
    // The trimmed text must be one unbroken stretch of the input. Blank input passes too, since an
    // empty string is found at position 0.
    FUZZ_CHECK(input.find(trimmed) != std::string_view::npos);
    FUZZ_CHECK(text::trim(trimmed) == trimmed);
    FUZZ_CHECK(trimmed.empty() || !text::startsWithWhiteSpace(trimmed));

    auto pieces = text::graphemes(input);
    std::string joined;
    for (auto piece : pieces) {
        FUZZ_CHECK(!piece.empty());
        joined += piece;
    }
    // Invalid bytes must come through as well: a splitter that dropped or replaced them would fail
    // here.
    FUZZ_CHECK(joined == input);
    FUZZ_CHECK(text::graphemeCount(input) == pieces.size());

    bool valid = text::isValidUTF8(input);
    std::string up = text::upper(input), low = text::lower(input);
    if (valid) {
        FUZZ_CHECK(text::isValidUTF8(up) && text::isValidUTF8(low));
        FUZZ_CHECK(text::canonicallyEqual(input, input));
    }
    // A scalar may come only from valid UTF-8, which excludes the surrogate range.
    if (auto scalar = text::singleScalar(input)) {
        FUZZ_CHECK(valid && *scalar <= 0x10FFFF);
        FUZZ_CHECK(!(*scalar >= 0xD800 && *scalar <= 0xDFFF));
    }
    // The cut counts bytes, so a 3-byte character splits into 1 and 2 bytes and both sides are
    // malformed.
    std::size_t half = input.size() / 2;
    (void)text::canonicallyEqual(input.substr(0, half), input.substr(half));
    return 0;
}
