/*
 * Pins down how Session and SavedLogin are read from and written to JSON, which key texts are
 * recognised, and how a period becomes display text. The session JSON tests start from the
 * complete tree that sessionJson() builds and alter a fresh copy of it before decoding. Successful
 * decodes are checked mainly by encoding the result again and comparing trees, failing ones by
 * expecting DecodingError.
 */
#include "model/session.h"

#include <gtest/gtest.h>

#include <utility>

#include "model/decoding_error.h"

namespace {

using Json = nlohmann::json;

// The node and the notice are produced by their own encode(), so the tree holds just what those
// encoders write, and a decoded session can be compared with it as a whole.
Json sessionJson() {
    return {{"gateway", "https://g.example/clients/"},
            {"token", "t"},
            {"refreshToken", "r"},
            {"userID", "42"},
            {"name", "u"},
            {"period", "2025-06-30 23:59:59"},
            {"nodes",
             Json::array({Node({.id = "A", .name = "n1", .host = "h", .password = "p"}).encode()})},
            {"notices", Json::array({RouteNotice{.id = "x", .title = "t"}.encode()})}};
}

TEST(SessionCodingKeys, ExactTextsOnly) {
    const auto& all = Session::CodingKeys::allCases();
    std::vector<std::string> texts;
    for (auto key : all) {
        texts.emplace_back(key.stringValue());
        EXPECT_EQ(Session::CodingKeys::fromString(key.stringValue()), key);
        EXPECT_FALSE(key.intValue());
    }
    // Vector equality also fixes the order of allCases(), not just its contents.
    EXPECT_EQ(texts, (std::vector<std::string>{"gateway", "token", "refreshToken", "userID", "name",
                                               "period", "nodes", "notices"}));
    // Near misses must not match: another case, snake case, a leading space and the empty text.
    for (const char* text : {"Gateway", "refresh_token", "userId", " name", ""})
        EXPECT_FALSE(Session::CodingKeys::fromString(text)) << text;
    for (std::int64_t n : {0, 1, 7})
        EXPECT_FALSE(Session::CodingKeys::fromInt(n));
}

TEST(SessionJson, RoundTripsEveryField) {
    Json json = sessionJson();
    // An unknown key must not make decoding fail. It is erased again before the final comparison,
    // because encode() does not write it back.
    json["extra"] = "ignored";
    Session session = Session::decode(json);
    EXPECT_EQ(session.gateway, "https://g.example/clients/");
    EXPECT_EQ(session.userID, "42");
    // ASSERT rather than EXPECT: indexing an empty vector on the next line would be undefined.
    ASSERT_EQ(session.nodes.size(), 1u);
    EXPECT_EQ(session.nodes[0].id, "A");
    ASSERT_EQ(session.notices.size(), 1u);
    EXPECT_EQ(session.notices[0], (RouteNotice{.id = "x", .title = "t"}));
    json.erase("extra");
    EXPECT_EQ(session.encode(), json);
}

TEST(SessionJson, NoticesOptionalNodesRequired) {
    // The null entry is a marker for "leave the key out"; a key that is present with a null value
    // is tried further down.
    for (const Json& notices : {Json(), Json::array()}) {
        Json json = sessionJson();
        if (notices.is_null())
            json.erase("notices");
        else
            json["notices"] = notices;
        Session session = Session::decode(json);
        EXPECT_TRUE(session.notices.empty());
        // An absent list comes back as an empty array, so the key is written even when the input
        // lacked it.
        EXPECT_EQ(session.encode()["notices"], Json::array());
    }
    Json nullNotices = sessionJson();
    nullNotices["notices"] = nullptr;
    EXPECT_TRUE(Session::decode(nullNotices).notices.empty());

    Json emptyNodes = sessionJson();
    emptyNodes["nodes"] = Json::array();
    EXPECT_EQ(Session::decode(emptyNodes).encode()["nodes"], Json::array());

    Session built{.gateway = "g", .nodes = {}};
    EXPECT_TRUE(built.notices.empty());
    // Only two members are given, yet eight keys are written, one for each coding key: unset
    // members are encoded, not dropped.
    EXPECT_EQ(built.encode().size(), 8u);
}

// Decoding a tree that is handed over moves its texts out; the result, and the first error
// reported, are those of decoding a tree that is kept.
TEST(SessionJson, HandedOverTreeDecodesAsAKeptOne) {
    Node node({.id = "B", .name = "节点", .host = "host.example", .password = "secret"});
    node.uuid = "u";
    node.customJSON = std::string(100, 'c');  // past the short-string buffer
    Json full = sessionJson();
    full["token"] = std::string(100, 't');
    full["nodes"].push_back(node.encode());
    const Json kept = full;
    Session fromKept = Session::decode(kept);
    // Json(full) is a temporary copy, so the decoder may empty it while `full` stays intact for
    // the comparison below.
    Session fromTaken = Session::decode(Json(full));
    EXPECT_EQ(fromTaken.encode(), fromKept.encode());
    EXPECT_EQ(fromTaken.nodes.at(1).customJSON, node.customJSON);
    EXPECT_EQ(kept, full);  // a kept tree is left as it was

    // Each tree carries two errors, for example `name` = 1 and the second node's `host` = 2. Both
    // ways of decoding must report the same one, so moving texts out may not change which error is
    // met first.
    for (const char* key : {"name", "period"}) {
        Json wrong = full;
        wrong[key] = 1;
        wrong["nodes"][1]["host"] = 2;
        std::string keptError, takenError;
        try {
            // The const decode has to run first, since the second one is free to take the tree
            // apart.
            Session::decode(std::as_const(wrong));
        } catch (const DecodingError& e) {
            keptError = e.what();
        }
        try {
            Session::decode(std::move(wrong));
        } catch (const DecodingError& e) {
            takenError = e.what();
        }
        // Without this, two decodes that both failed to throw would leave two empty texts, which
        // compare equal.
        EXPECT_NE(keptError, "");
        EXPECT_EQ(takenError, keptError) << key;
    }
    Json badNode = full;
    badNode["nodes"][1]["sni"] = false;
    EXPECT_THROW(Session::decode(std::move(badNode)), DecodingError);
}

TEST(SessionJson, DecodingFailures) {
    // `notices` is not in this list because it may be missing or null.
    for (const char* key :
         {"gateway", "token", "refreshToken", "userID", "name", "period", "nodes"}) {
        Json missing = sessionJson();
        missing.erase(key);
        EXPECT_THROW(Session::decode(missing), DecodingError) << key;
        Json null = sessionJson();
        null[key] = nullptr;
        EXPECT_THROW(Session::decode(null), DecodingError) << key;
        Json wrong = sessionJson();
        // The text "[]" looks like a list but is a string, so it must be refused for `nodes`; the
        // other keys expect text and get a number. Comparing with a string_view compares
        // characters, not pointers.
        wrong[key] = key == std::string_view("nodes") ? Json("[]") : Json(1);
        EXPECT_THROW(Session::decode(wrong), DecodingError) << key;
    }
    Json badNode = sessionJson();
    // The bad entry follows a valid one: a single broken element fails the whole decode instead of
    // being skipped.
    badNode["nodes"].push_back({{"host", "no name"}});
    EXPECT_THROW(Session::decode(badNode), DecodingError);
    Json badNotice = sessionJson();
    // The list may be left out, but an entry that is present must be complete.
    badNotice["notices"].push_back({{"id", "no title"}});
    EXPECT_THROW(Session::decode(badNotice), DecodingError);
    Json noticesObject = sessionJson();
    noticesObject["notices"] = Json::object();
    EXPECT_THROW(Session::decode(noticesObject), DecodingError);
    EXPECT_THROW(Session::decode(Json::array()), DecodingError);
}

// The outcomes follow text order, not date parsing: "abcdefghijk" is no date but sorts after
// "2099-12-28" and is shown as long-term. "9999" and "2099-12-3" sort after it too, yet stay as
// they are, having fewer than ten characters. Surrounding white space is dropped, and the
// ideographic space U+3000 counts as white space.
TEST(SessionDisplayPeriod, Table) {
    struct Case {
        const char* period;
        const char* shown;
    };
    for (auto [period, shown] : {
             Case{"", "未知"},
             Case{" \t\n\u3000", "未知"},
             Case{" 2025-06-30 23:59:59\n", "2025-06-30 23:59:59"},
             Case{"2099-12-28 23:59:59", "2099-12-28 23:59:59"},
             Case{"2099-12-29", "长期"},
             Case{"2099-12-29 00:00:00", "长期"},
             Case{"2100-01-01 00:00:00", "长期"},
             Case{"9999", "9999"},
             Case{"2099-12-3", "2099-12-3"},
             Case{"abcdefghijk", "长期"},
             Case{"2099-12-2\u00e9", "长期"},
             Case{"2099-12-28\u0301", "2099-12-28\u0301"},
             Case{"2099年12月29日0时0分", "长期"},
             Case{"1年2月3日4时5分6", "1年2月3日4时5分6"},
         }) {
        Session session{.period = period};
        EXPECT_EQ(session.displayPeriod(), shown) << period;
    }
}

TEST(SavedLoginJson, RoundTripAndEquality) {
    SavedLogin login{.email = "a@b.c", .password = "pw"};
    EXPECT_EQ(login.encode(), (Json{{"email", "a@b.c"}, {"password", "pw"}}));
    EXPECT_EQ(SavedLogin::decode(login.encode()), login);
    // Each of these two differs from `login` in one member, so equality has to look at both.
    EXPECT_NE(login, (SavedLogin{.email = "a@b.c", .password = "other"}));
    EXPECT_NE(login, (SavedLogin{.email = "x@b.c", .password = "pw"}));
    // Empty texts are valid values, unlike missing or null ones, and the unknown key is ignored.
    EXPECT_EQ(SavedLogin::decode({{"email", ""}, {"password", ""}, {"more", 1}}), SavedLogin{});
    for (const Json& bad :
         {Json{{"email", "a"}}, Json{{"password", "p"}}, Json{{"email", "a"}, {"password", 1}},
          Json{{"email", nullptr}, {"password", "p"}}, Json::array(), Json("a")}) {
        EXPECT_THROW(SavedLogin::decode(bad), DecodingError) << bad;
    }
}

}  // namespace
