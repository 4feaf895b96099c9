#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode text rules on UTF-8 strings; case mappings, graphemes and canonical equivalence are
// ICU's.
//
// Invalid UTF-8 never throws or crashes. Each ill-formed byte sequence reads as one U+FFFD:
// it is never white space, counts as one character, and comes back as U+FFFD from the case
// mappings. trim() and graphemes() never alter bytes, so ill-formed input passes through them
// as it is. canonicallyEqual() compares ill-formed texts byte for byte.
namespace platform::text {

// Removes Unicode White_Space from both ends: tab, U+000A..U+000D, U+0085, the space
// separators (Zs), U+2028 and U+2029. Works scalar by scalar.
std::string trim(std::string_view text);

// ICU's full case mappings in the root locale ("ß" upper-cases to "SS").
std::string upper(std::string_view text);
std::string lower(std::string_view text);

// The user-perceived characters (extended grapheme clusters) as views into `text`.
std::vector<std::string_view> graphemes(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// True when the first Unicode scalar of `text` has the White_Space property.
bool startsWithWhiteSpace(std::string_view text);

// The Unicode scalar that `text` consists of; no value when `text` is empty, holds more than
// one scalar, or is not well-formed UTF-8.
std::optional<char32_t> singleScalar(std::string_view text);

// Canonical equivalence: equal NFC forms.
bool canonicallyEqual(std::string_view a, std::string_view b);

bool isValidUTF8(std::string_view text);

// The scalar at byte `at` of `text` (which must be before its end) and the bytes it takes; no
// scalar for an ill-formed sequence, whose maximal subpart `length` then covers.
struct DecodedScalar {
    std::optional<char32_t> scalar;
    std::size_t length;
};
DecodedScalar decodeScalar(std::string_view text, std::size_t at);

// Appends `prefix` and `value` in exactly `digits` hex digits (upper case, or lower case as JSON
// writes them): the escapes text shown to people is written with.
void appendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits,
               bool upper = true);

// True for scalars that steer how the text around them is shown instead of showing something:
// the controls (C0, DEL, C1), the format characters (category Cf: bidi embeddings, overrides,
// isolates and marks, zero-width characters, U+FEFF, U+061C, tags ...), any other Bidi_Control,
// and the line and paragraph separators. From ICU.
bool steersDisplay(char32_t scalar);

}  // namespace platform::text
