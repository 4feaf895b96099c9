/*
 * Covers the two ways a route notice is read from JSON, and the check on its link. parseV7() is
 * lenient: it takes a server entry, gives nothing if that is not a titled notice, and replaces
 * unusable values by defaults. decode() reads the form that encode() writes and is strict,
 * throwing DecodingError on a missing or mistyped key. safeURL() judges the link again when it is
 * used, by its own rule.
 */
#include "model/route_notice.h"

#include <gtest/gtest.h>

#include "model/decoding_error.h"

namespace {

using Json = nlohmann::json;

// The smallest entry that parses. The id, title and order belong to the entry itself, while body,
// level, action, url and pinned sit in the nested object, which is empty by default.
Json entry(Json notice = Json::object()) {
    return {{"protocol", "notice"}, {"id", "7"}, {"name_cn", "标题"}, {"notice", notice}};
}

TEST(RouteNoticeParse, OnlyNoticeEntriesWithATitle) {
    // The protocol is compared without regard to case, but it is not trimmed and must match as a
    // whole, as the rejected values below show.
    for (const Json& protocol : {Json("notice"), Json("NoTiCe"), Json("NOTICE")}) {
        Json e = entry();
        e["protocol"] = protocol;
        EXPECT_TRUE(RouteNotice::parseV7(e)) << protocol;
    }
    for (const Json& protocol :
         {Json(), Json(5), Json("trojan"), Json(" notice"), Json("notices")}) {
        Json e = entry();
        e["protocol"] = protocol;
        EXPECT_FALSE(RouteNotice::parseV7(e)) << protocol;
    }
    // A title is required: the other content does not make up for it. The title is first empty and
    // then absent, and there is no English name to fall back on.
    Json untitled = entry({{"body_cn", "b"}, {"level", "urgent"}, {"url", "https://x"}});
    untitled["name_cn"] = "";
    EXPECT_FALSE(RouteNotice::parseV7(untitled));
    untitled.erase("name_cn");
    EXPECT_FALSE(RouteNotice::parseV7(untitled));
    // Values that are not objects give an empty result, so a caller going through a mixed list
    // needs no exception handling for them.
    for (const Json& notEntry : {Json::array({"notice"}), Json("notice"), Json()})
        EXPECT_FALSE(RouteNotice::parseV7(notEntry));
}

TEST(RouteNoticeParse, DefaultsWithoutANoticeDictionary) {
    for (const Json& notice : {Json(), Json("text"), Json::array()}) {
        Json e = entry();
        // Null in this list stands for a missing key, so the key is removed here and not set to
        // null.
        if (notice.is_null())
            e.erase("notice");
        else
            e["notice"] = notice;
        auto parsed = RouteNotice::parseV7(e);
        ASSERT_TRUE(parsed);
        // With no usable details the notice still appears, with its fields at their defaults and
        // the id made from "notice-" and the entry id.
        EXPECT_EQ(*parsed, (RouteNotice{.id = "notice-7", .title = "标题"}));
    }
}

TEST(RouteNoticeParse, ReadsEveryFieldWithItsFallbacks) {
    // Each fallback is used at once: the empty Chinese title and body give way to the English
    // ones, and the missing id is replaced by the title, giving "notice-Title". Level and action
    // are lower-cased, and the order is read from text.
    Json e = {{"protocol", "notice"},
              {"name_cn", ""},
              {"name_en", "Title"},
              {"order", "-3"},
              {"notice",
               {{"body_cn", ""},
                {"body_en", "Body"},
                {"level", "WARNING"},
                {"action", "Open_URL"},
                {"url", "mailto:a@b.c"},
                {"pinned", false}}}};
    auto parsed = RouteNotice::parseV7(e);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (RouteNotice{.id = "notice-Title",
                                    .title = "Title",
                                    .body = "Body",
                                    .level = "warning",
                                    .action = "open_url",
                                    .url = "mailto:a@b.c",
                                    .pinned = false,
                                    .sortOrder = -3}));
}

TEST(RouteNoticeParse, ValueTable) {
    struct Case {
        const char* key;
        Json value;
        RouteNotice expected;
    };
    // This is the expected result for each rejected value: the field keeps its default and the
    // notice is not dropped.
    const RouteNotice base{.id = "notice-7", .title = "标题"};
    // Copies the base and applies one change, so a row states only the field that should differ.
    auto with = [&](auto change) {
        RouteNotice n = base;
        change(n);
        return n;
    };
    std::vector<Case> cases = {
        {"level", "critical", base},
        {"level", "Urgent", with([](RouteNotice& n) { n.level = "urgent"; })},
        {"action", "launch", base},
        {"action", "UPGRADE", with([](RouteNotice& n) { n.action = "upgrade"; })},
        {"url", "http://x.org", base},
        {"url", "HTTPS://x.org", base},
        {"url", "javascript:alert(1)", base},
        {"url", "https://x.org/p", with([](RouteNotice& n) { n.url = "https://x.org/p"; })},
        {"pinned", "false", base},
        {"pinned", 0, base},
        {"pinned", false, with([](RouteNotice& n) { n.pinned = false; })},
        {"order", 3, with([](RouteNotice& n) { n.sortOrder = 3; })},
        {"order", "3", with([](RouteNotice& n) { n.sortOrder = 3; })},
        {"order", "+3", with([](RouteNotice& n) { n.sortOrder = 3; })},
        {"order", 2.5, base},
        {"order", "three", base},
        {"order", "+-3", base},
        {"order", " 3", base},
        {"order", "99999999999999999999", base},
        {"id", 42, with([](RouteNotice& n) { n.id = "notice-42"; })},
        {"id", "", with([](RouteNotice& n) { n.id = "notice-标题"; })},
    };
    for (const auto& c : cases) {
        Json e = entry();
        // Order and id are written to the entry and the rest to the nested object. A new row for
        // an entry-level key must be added to this condition, or its value lands where the parser
        // does not look for it.
        bool onEntry = std::string_view(c.key) == "order" || std::string_view(c.key) == "id";
        (onEntry ? e : e["notice"])[c.key] = c.value;
        auto parsed = RouteNotice::parseV7(e);
        ASSERT_TRUE(parsed) << c.key;
        EXPECT_EQ(*parsed, c.expected) << c.key << " = " << c.value;
    }
}

TEST(RouteNoticeJson, RoundTripsAndLeavesOutAbsentSortOrder) {
    RouteNotice plain{.id = "a", .title = "t", .body = "b", .url = "u"};
    Json encoded = plain.encode();
    // The comparison is exact, so an unset sort order must not show up even as null.
    EXPECT_EQ(encoded, (Json{{"id", "a"},
                             {"title", "t"},
                             {"body", "b"},
                             {"level", "info"},
                             {"action", "none"},
                             {"url", "u"},
                             {"pinned", true}}));
    EXPECT_EQ(RouteNotice::decode(encoded), plain);

    // Zero is a set value: it is written, survives the round trip and makes the notice unequal to
    // one without an order.
    RouteNotice sorted = plain;
    sorted.sortOrder = 0;
    EXPECT_EQ(sorted.encode()["sortOrder"], 0);
    EXPECT_EQ(RouteNotice::decode(sorted.encode()), sorted);
    EXPECT_NE(sorted, plain);

    // On reading, a null sort order means the same as a missing one, and unknown keys are ignored.
    encoded["sortOrder"] = nullptr;
    encoded["extra"] = 1;
    EXPECT_EQ(RouteNotice::decode(encoded), plain);
}

TEST(RouteNoticeJson, DecodingRequiresEveryKeyWithItsType) {
    // Body and url are empty in this notice, yet encoding writes them, which is why decoding can
    // insist on all seven keys.
    const Json good = RouteNotice{.id = "a", .title = "t"}.encode();
    for (const char* key : {"id", "title", "body", "level", "action", "url", "pinned"}) {
        Json missing = good;
        missing.erase(key);
        EXPECT_THROW(RouteNotice::decode(missing), DecodingError) << key;
        Json null = good;
        null[key] = nullptr;
        EXPECT_THROW(RouteNotice::decode(null), DecodingError) << key;
        Json wrong = good;
        // The wrong value has to suit the key: pinned gets the text "true" and the text fields get
        // a number.
        wrong[key] = key == std::string_view("pinned") ? Json("true") : Json(1);
        EXPECT_THROW(RouteNotice::decode(wrong), DecodingError) << key;
    }
    // Here an order given as text is refused, whereas parseV7() reads it. The last value is the
    // largest unsigned 64-bit number, which does not fit the signed field.
    for (const Json& order : {Json("1"), Json(1.5), Json(18446744073709551615u)}) {
        Json bad = good;
        bad["sortOrder"] = order;
        EXPECT_THROW(RouteNotice::decode(bad), DecodingError) << order;
    }
    EXPECT_THROW(RouteNotice::decode(Json::array()), DecodingError);
}

TEST(RouteNoticeSafeUrl, OnlyHttpsAndMailtoInAnyCase) {
    struct Case {
        const char* url;
        bool safe;
    };
    // The scheme is compared without regard to case and must be present. A space inside or before
    // the link makes it fail, as nothing is trimmed.
    for (auto [url, safe] :
         {Case{"https://x.org/a", true}, Case{"HTTPS://x.org", true}, Case{"MailTo:a@b.c", true},
          Case{"http://x.org", false}, Case{"javascript:alert(1)", false}, Case{"", false},
          Case{"//x.org/no-scheme", false}, Case{"https://x .org", false},
          Case{" https://x.org", false}}) {
        // The notice is built directly, so the link has not been filtered by parseV7() and the
        // method has to decide alone.
        auto result = RouteNotice{.id = "i", .title = "t", .url = url}.safeURL();
        EXPECT_EQ(result.has_value(), safe) << url;
        if (result) {
            EXPECT_EQ(result->absoluteString(), url);
        }
    }
}

}  // namespace
