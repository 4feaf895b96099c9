/*
 * Compares the text form of property-list values with that of equivalent JSON values, then fixes a
 * few results outright.
 */
#include "proxy/plist_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/string_value.h"

namespace {

using platform::plist::Value;

// Property-list values read as text exactly as the JSON values of the same kind do.
TEST(PlistTextTest, MatchesTheJsonRules) {
    const std::pair<Value, nlohmann::json> cases[] = {
        {Value::string("127.0.0.1"), "127.0.0.1"},
        {Value::string(""), ""},
        {Value::integer(8303), 8303},
        {Value::integer(-1), -1},
        {Value::real(8303.0), 8303.0},
        {Value::real(0.5), 0.5},
        {Value::boolean(true), true},
        {Value::boolean(false), false},
        {Value::array(), nlohmann::json::array()},
        {Value::dictionary(), nlohmann::json::object()},
    };
    for (const auto& [plist, json] : cases)
        EXPECT_EQ(string(plist), string(json)) << json.dump();
    // Literal expectations, since agreement alone would also hold if both conversions were wrong
    // in the same way.
    EXPECT_EQ(string(Value::real(8303.0)), "8303");
    EXPECT_EQ(string(Value::boolean(true)), "1");
    // Data and dates have no JSON counterpart and read as empty, even when the bytes look like a
    // port.
    EXPECT_EQ(string(Value::data("8303")), "");
    EXPECT_EQ(string(Value::date(0, 0)), "");
    EXPECT_EQ(string(std::optional<Value>()), "");
}

}  // namespace
