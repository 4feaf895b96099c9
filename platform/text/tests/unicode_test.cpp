/*
 * Checks the Unicode text functions on literal UTF-8 samples, and the white space table against
 * ICU for the whole scalar range. Ill-formed bytes recur throughout because the functions treat
 * them differently: trim keeps them, upper puts U+FFFD in their place, graphemeCount counts them,
 * and canonicallyEqual compares them as bytes. Several cases also separate bytes, scalars and
 * graphemes, which are easy to mix up.
 */
#include "platform/text/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

using namespace platform::text;

TEST(UnicodeTrim, RemovesWhiteSpaceAndLineBreaksAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    // Inner spaces survive, as in " a b ", which loses only its outer ones.
    const std::vector<Case> cases = {
        {"", ""},
        {"abc", "abc"},
        {" \t\n\v\f\rabc\r\n", "abc"},
        {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u3000", "x"},
        {" a b ", "a b"},
        {" \n\t ", ""},
        // Zero-width space and the byte-order mark are not White_Space.
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},
        // Ill-formed bytes are kept as they are and stop trimming.
        {" \xFF x \xC3 ", "\xFF x \xC3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(UnicodeCase, FullRootLocaleMappings) {
    // A full mapping can change the length: one sharp s becomes two letters.
    EXPECT_EQ(upper("stra\u00DFe"), "STRASSE");
    EXPECT_EQ(upper("\u00DF"), "SS");
    EXPECT_EQ(upper("i"), "I");  // not Turkish dotted I
    EXPECT_EQ(upper("\uFB01"), "FI");
    EXPECT_EQ(upper("\u00E9\u03C3"), "\u00C9\u03A3");
    EXPECT_EQ(lower("I\u0130AB"), "ii\u0307ab");
    // A sigma standing alone takes the ordinary small form, not the word-final one.
    EXPECT_EQ(lower("\u03A3"), "\u03C3");
    // The literal is split because b is a hex digit and would otherwise join the \xFF escape.
    EXPECT_EQ(upper("a\xFF"
                    "b"),
              "A\uFFFDB");
}

TEST(UnicodeGraphemes, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    // The expected numbers are neither bytes nor scalars: e with a combining accent is three bytes
    // and two scalars but counts as 1. Two stray bytes that start no sequence count one apiece.
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"e\u0301", 1},
        {"\r\n", 1},
        {"\U0001F1E8\U0001F1F3", 1},                        // flag: two regional indicators
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // ZWJ family
        {"\uFF21\uFF22", 2},
        {"\xFF\xFE", 2},
        {"a\xE2\x82", 2},  // truncated sequence reads as one character
    };
    for (const auto& c : cases)
        EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;

    // Six scalars form four clusters: a, the accented e, the CR LF pair and z. The pieces keep
    // their original bytes.
    auto parts = graphemes("ae\u0301\r\nz");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1], "e\u0301");
    EXPECT_EQ(parts[2], "\r\n");
}

TEST(UnicodeWhiteSpace, LooksAtTheFirstScalarOnly) {
    EXPECT_TRUE(startsWithWhiteSpace(" "));
    EXPECT_TRUE(startsWithWhiteSpace("\u00A0x"));
    EXPECT_TRUE(startsWithWhiteSpace("\r\n"));
    // The space and the accent form one grapheme, but the first scalar alone decides.
    EXPECT_TRUE(startsWithWhiteSpace(" \u0301"));
    EXPECT_FALSE(startsWithWhiteSpace(""));
    EXPECT_FALSE(startsWithWhiteSpace("x "));
    EXPECT_FALSE(startsWithWhiteSpace("\u200B"));
    EXPECT_FALSE(startsWithWhiteSpace("\xFF"));
}

// The daemon's white space is its own table; it must be exactly the ICU it was built beside says.
TEST(UnicodeWhiteSpace, AgreesWithICUForEveryScalar) {
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not scalars and have no valid UTF-8 form.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string text;
        // Encodes c by hand, so the test does not lean on the library's own encoder. U+00A0 takes
        // the two-byte branch and gives C2 A0; U+3000 takes the three-byte branch and gives E3 80
        // 80.
        if (c < 0x80) {
            text = {static_cast<char>(c)};
        } else if (c < 0x800) {
            text = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            text = {static_cast<char>(0xE0 | (c >> 12)),
                    static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            text = {
                static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
        // ASSERT stops at the first mismatch, where EXPECT could print a failure for a great many
        // scalars.
        ASSERT_EQ(startsWithWhiteSpace(text), static_cast<bool>(u_hasBinaryProperty(
                                                  static_cast<UChar32>(c), UCHAR_WHITE_SPACE)))
            << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(UnicodeScalars, SingleScalarAndValidity) {
    EXPECT_EQ(singleScalar("A"), U'A');
    EXPECT_EQ(singleScalar("\uFF41"), U'\uFF41');
    EXPECT_EQ(singleScalar("\U0001F600"), U'\U0001F600');
    EXPECT_FALSE(singleScalar(""));
    EXPECT_FALSE(singleScalar("ab"));
    // One grapheme but two scalars, so there is no single scalar to return.
    EXPECT_FALSE(singleScalar("e\u0301"));
    EXPECT_FALSE(singleScalar("\xC3"));

    // In order: an overlong NUL, the surrogate U+D800, U+110000 just past the last scalar, a
    // sequence cut short, a lone continuation byte, and a five-byte form.
    for (std::string bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80",
                            "\xF8\x88\x80\x80\x80"})
        EXPECT_FALSE(isValidUTF8(bad)) << bad.size();
    // ED 9F BF is U+D7FF, the last scalar before the surrogates. U+FFFF is a noncharacter but
    // still valid UTF-8.
    for (std::string good : {"", "abc", "\u00E9", "\uFFFF", "\U0010FFFF", "\xED\x9F\xBF"})
        EXPECT_TRUE(isValidUTF8(good)) << good;
}

TEST(UnicodeScalars, DecodesOneAtATime) {
    // The pieces start at bytes 0, 1, 3 and 5. Adding a length to its offset gives the next start,
    // for example 3 + 2 = 5, so a caller can step past the broken sequence.
    const std::string text = "a\u00E9\xE2\x82\U0001F600";
    EXPECT_EQ(decodeScalar(text, 0).scalar, U'a');
    EXPECT_EQ(decodeScalar(text, 1).scalar, U'\u00E9');
    EXPECT_EQ(decodeScalar(text, 1).length, 2u);
    EXPECT_EQ(decodeScalar(text, 3).scalar, std::nullopt);  // a sequence cut short
    EXPECT_EQ(decodeScalar(text, 3).length, 2u);
    EXPECT_EQ(decodeScalar(text, 5).scalar, U'\U0001F600');
    EXPECT_EQ(decodeScalar(text, 5).length, 4u);
}

TEST(UnicodeDisplay, ControlsFormatCharactersAndSeparatorsSteerTheDisplay) {
    // U+200B belongs here although it is not white space: it is a format character, invisible when
    // shown.
    for (char32_t c : {U'\0', U'\x1B', U'\x7F', U'\u0085', U'\u009B', U'\u00AD', U'\u061C',
                       U'\u200B', U'\u200E', U'\u200F', U'\u2028', U'\u2029', U'\u202A', U'\u202E',
                       U'\u2060', U'\u2066', U'\u2069', U'\uFEFF', U'\U000E0001'})
        EXPECT_TRUE(steersDisplay(c)) << std::hex << static_cast<std::uint32_t>(c);
    // The Hebrew letter U+05D0 is written right to left but is an ordinary letter, not a control,
    // so it does not count.
    for (char32_t c : {U' ', U'A', U'\\', U'\u00A0', U'\u00E9', U'\u0301', U'\u05D0', U'\u4E2D',
                       U'\uFFFD', U'\U0001F600'})
        EXPECT_FALSE(steersDisplay(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(UnicodeEquivalence, ComparesNormalForms) {
    // The bytes differ, but the single accented letter and the letter plus combining accent share
    // one normal form.
    EXPECT_TRUE(canonicallyEqual("caf\u00E9", "cafe\u0301"));
    EXPECT_TRUE(canonicallyEqual("\u212B", "\u00C5"));  // Angstrom sign and A with ring
    EXPECT_TRUE(canonicallyEqual("", ""));
    EXPECT_FALSE(canonicallyEqual("\uFB01", "fi"));  // compatibility only
    EXPECT_FALSE(canonicallyEqual("a", "A"));
    // Ill-formed texts are equal only byte for byte, never through a shared U+FFFD.
    EXPECT_TRUE(canonicallyEqual("\xFF", "\xFF"));
    EXPECT_FALSE(canonicallyEqual("\xFF", "\xFE"));
    // Replacing bad bytes with U+FFFD before comparing would make these two equal.
    EXPECT_FALSE(canonicallyEqual("\xFF", "\uFFFD"));
}
