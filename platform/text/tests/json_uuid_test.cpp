/*
 * Pins down which texts parseJson accepts, which exception a refusal raises, and the form of
 * randomUUID. The two exceptions are kept apart: nlohmann's parse_error for text that is not JSON,
 * JsonError for text refused by parseJson's own limits.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "platform/text/json.h"
#include "platform/text/uuid.h"

TEST(ParseJson, AcceptsOnlyObjectsAndArraysAtTheTop) {
    EXPECT_TRUE(platform::parseJson(R"({"a":[1,2]})").is_object());
    EXPECT_TRUE(platform::parseJson(" [] ").is_array());
    // These are valid JSON, so they parse and are then refused by the top-level check.
    for (const char* scalar : {"1", "\"x\"", "true", "null"})
        EXPECT_THROW(platform::parseJson(scalar), platform::JsonError) << scalar;
    for (const char* broken : {"", "{", "{} {}", "{\"a\":\"\xFF\"}", "{'a':1}"})
        EXPECT_THROW(platform::parseJson(broken), nlohmann::json::parse_error) << broken;
}

// Only the two promised kinds: nlohmann's own out_of_range escaped for numbers past a double,
// and text after a NUL was ignored.
TEST(ParseJson, RefusesOverflowAndNulWithItsOwnError) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL, where a plain C string would end. 1e309 lies just
    // past the largest double, about 1.8e308.
    for (const std::string& text :
         {"[1e309]"s, "[1e400]"s, "{\"x\":-1e400}"s, "[]\0x"s, "\0[]"s, "[\"a\0\"]"s, "{} \0"s})
        EXPECT_THROW(platform::parseJson(text), platform::JsonError) << text;
}

TEST(ParseJson, CapsNestingDepth) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The 256th bracket opens at depth 255 and passes; a 257th would open at depth 256 and be
    // refused.
    EXPECT_NO_THROW(platform::parseJson(nested(platform::kMaxJsonDepth)));
    // Scalars and keys in the innermost container add no level.
    std::string objects;
    for (std::size_t i = 0; i < platform::kMaxJsonDepth; ++i)
        objects += "{\"k\":";
    objects += "1" + std::string(platform::kMaxJsonDepth, '}');
    EXPECT_NO_THROW(platform::parseJson(objects));
    EXPECT_THROW(platform::parseJson(nested(platform::kMaxJsonDepth + 1)), platform::JsonError);
    // The depth limit strikes during parsing, before the missing closing brackets could cause a
    // parse_error.
    EXPECT_THROW(platform::parseJson(std::string(1'000'000, '[')), platform::JsonError);
}

TEST(RandomUUID, CanonicalUpperCaseVersion4AndFresh) {
    // The third group starts with the version digit 4, the fourth with the variant, 8, 9, A or B.
    static const std::regex form(
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string uuid = platform::randomUUID();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}
