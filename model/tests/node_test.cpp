/*
 * Exercises the node model through its public interface: the protocol table, construction, country
 * code clean-up, equality and the JSON codec. The pieces lean on each other, since the codec tests
 * compare whole nodes with operator==, so the equality test must hold before their results mean
 * much. Construction and decoding are expected to share the same defaults and the same country
 * code normalisation. Generated ids differ on each call, so a test that compares two nodes first
 * copies the id from one to the other. Range checks on host or port play no part here: the codec
 * keeps a port of -5 as it is.
 */
#include "model/node.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/decoding_error.h"

using Json = nlohmann::json;

namespace {

// Matches the whole text, not a part of it, against the form of a random (version 4) UUID in
// capitals. The third group must start with 4 and the fourth with 8, 9, A or B, so an id with
// lower-case digits or another version fails. The pattern is static because building a regex is
// costly; it is built on the first call and reused.
bool isUpperCaseUUID(const std::string& text) {
    static const std::regex form(
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    return std::regex_match(text, form);
}

// Every key that encoding always writes.
// clang-format off
const std::vector<std::string> kKeys24 = {
    "id", "name", "host", "port", "password", "sni", "manual", "kind", "uuid", "username",
    "method", "tlsEnabled", "transport", "path", "transportHost", "serviceName", "flow",
    "realityPublicKey", "realityShortID", "alpn", "congestionControl", "obfsPassword",
    "customJSON", "countryCode"};
// clang-format on

}  // namespace

// The rows stand in the declared order of the protocols, because the position in the table is
// compared with the numeric value too. A new protocol needs its row at the matching place.
TEST(NodeProtocol, TableOfCases) {
    struct Row {
        const char* raw;
        const char* label;
        // The TLS columns are separate facts: each row that requires TLS also offers it, but
        // vless, vmess and http offer it without requiring it.
        bool uuid, password, requiresTLS, offersTLS, transport;
    };
    const std::vector<Row> rows = {
        {"trojan", "Trojan", false, true, true, true, true},
        {"shadowsocks", "Shadowsocks", false, true, false, false, false},
        {"vless", "VLESS", true, false, false, true, true},
        {"vmess", "VMess", true, false, false, true, true},
        {"hysteria2", "Hysteria 2", false, true, true, true, false},
        {"tuic", "TUIC", true, true, true, true, false},
        {"anytls", "AnyTLS", false, true, true, true, false},
        {"socks", "SOCKS5", false, false, false, false, false},
        {"http", "HTTP / HTTPS", false, false, false, true, false},
        {"custom", "其他协议（JSON）", false, false, false, false, false},
    };
    const auto& all = NodeProtocol::allCases();
    // This has to stop the test on failure, because the loop indexes both lists by the row count
    // and would read past the end of a shorter list of protocols.
    ASSERT_EQ(all.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        NodeProtocol p = all[i];
        // The protocol converts first to its plain enum and then to a number, so trojan must be 0
        // and custom, the tenth row, must be 9.
        EXPECT_EQ(static_cast<std::size_t>(static_cast<NodeProtocol::Case>(p)), i);
        EXPECT_EQ(p.rawValue(), row.raw);
        EXPECT_EQ(p.id(), row.raw);
        EXPECT_EQ(p.label(), row.label);
        EXPECT_EQ(p.needsUUID(), row.uuid) << row.raw;
        EXPECT_EQ(p.needsPassword(), row.password) << row.raw;
        EXPECT_EQ(p.requiresTLS(), row.requiresTLS) << row.raw;
        EXPECT_EQ(p.offersTLS(), row.offersTLS) << row.raw;
        EXPECT_EQ(p.offersTransport(), row.transport) << row.raw;
        EXPECT_EQ(NodeProtocol::fromRawValue(row.raw), p);
        // The hash is tied to the raw text and not to the position in the enum, so it agrees with
        // the hash of the same name held as a string_view.
        EXPECT_EQ(std::hash<NodeProtocol>{}(p), std::hash<std::string_view>{}(row.raw));
    }
}

// Lookup neither trims, folds case nor accepts labels or short names. Anything but the exact raw
// value, including empty text and an invalid byte, gives no protocol.
TEST(NodeProtocol, LookupIsExact) {
    for (const char* text :
         {"SOCKS5", "Trojan", "TROJAN", " trojan", "trojan\n", "", "ss", "hy2", "\xFF"})
        EXPECT_FALSE(NodeProtocol::fromRawValue(text)) << text;
    // The raw values are lower-case, so the capital form of each one must fail: "hysteria2"
    // becomes "HYSTERIA2", with the digit unchanged.
    for (NodeProtocol p : NodeProtocol::allCases()) {
        std::string upper(p.rawValue());
        // The inner cast is needed because toupper is undefined for negative values other than
        // EOF, which a signed char can hold.
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_FALSE(NodeProtocol::fromRawValue(upper)) << upper;
    }
}

// Fields left out of the parameters get the defaults, and those given are stored without trimming.
// The country code is the exception: it is normalised on the way in.
TEST(NodeConstruction, DefaultsAndStoredParameters) {
    Node node({.name = "n", .host = " h ", .password = "p"});
    EXPECT_TRUE(isUpperCaseUUID(node.id)) << node.id;
    EXPECT_EQ(node.host, " h ");  // stored unchanged
    EXPECT_EQ(node.port, 443);
    EXPECT_TRUE(node.manual);
    EXPECT_EQ(node.kind, NodeProtocol::trojan);
    EXPECT_EQ(node.method, "aes-128-gcm");
    EXPECT_TRUE(node.tlsEnabled);
    EXPECT_EQ(node.transport, "tcp");
    EXPECT_EQ(node.path, "/");
    EXPECT_EQ(node.congestionControl, "cubic");
    EXPECT_EQ(node.uuid, "");
    EXPECT_EQ(node.customJSON, "");
    // The sort order is optional and starts out unset, which is different from zero.
    EXPECT_FALSE(node.sortOrder);
    // Two nodes built without an id must not share one, so the default is generated per
    // construction and not once.
    EXPECT_NE(Node({.name = "n"}).id, node.id);

    Node given({.id = "x",
                .name = "n",
                .host = "h",
                .port = 8,
                .password = "p",
                .sni = "s",
                .manual = false,
                .kind = NodeProtocol::vless,
                .countryCode = "jp"});
    EXPECT_EQ(given.id, "x");
    EXPECT_EQ(given.port, 8);
    EXPECT_EQ(given.sni, "s");
    EXPECT_FALSE(given.manual);
    EXPECT_EQ(given.kind, NodeProtocol::vless);
    EXPECT_EQ(given.countryCode, "JP");
    // A code that cannot be normalised does not make construction fail; "usa" has three letters,
    // so the node just ends up with no country.
    EXPECT_EQ(Node({.name = "n", .countryCode = "usa"}).countryCode, "");
}

// The steps run in order: white space is trimmed from both ends, the rest is upper-cased, and the
// result is kept only if it is exactly two letters A to Z. So " jp\n" becomes "jp" and then "JP",
// while "j p" still has its inner space and gives empty text. Trimming covers Unicode spaces such
// as U+3000 and U+2029.
TEST(NodeCountryCode, Normalisation) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {" jp\n", "JP"},  {"\u3000Us\u2029", "US"},
        {"CN", "CN"},     {"usa", ""},
        {"a1", ""},       {"\u00E9", ""},
        {"\u00E9e", ""},   // É is not in A-Z
        {"\u00DF", "SS"},  // the test is made after upper-casing
        {"", ""},         {" ", ""},
        {"j p", ""},      {"\uFF4A\uFF50", ""},  // full-width letters
        {"\xFF\xFE", ""}, {"a\u0301b", ""},
    };
    // Input that is not valid UTF-8 takes the same path as any other unusable code: it gives empty
    // text and no exception.
    for (const auto& c : cases)
        EXPECT_EQ(Node::normalizeCountryCode(c.in), c.out) << c.in;
}

TEST(NodeEquality, AllFieldsWithCanonicalTexts) {
    // This name holds é as the single code point U+00E9. The copy below spells it as e followed by
    // the combining mark U+0301, so the bytes differ but the texts are canonically equal.
    Node a({.id = "1", .name = "caf\u00E9", .host = "h", .password = "p"});
    Node b = a;
    b.name = "cafe\u0301";
    EXPECT_EQ(a, b);

    // Going back to a plain copy leaves the sort order as the only difference, which shows that
    // unset and zero are not equal.
    b = a;
    b.sortOrder = 0;
    EXPECT_NE(a, b);
    a.sortOrder = 0;
    EXPECT_EQ(a, b);

    // Every field takes part.
    std::vector<std::function<void(Node&)>> changes = {
        [](Node& n) { n.id = "2"; },
        [](Node& n) { n.host = "H"; },
        [](Node& n) { n.port = 444; },
        [](Node& n) { n.password = "q"; },
        [](Node& n) { n.sni = "s"; },
        [](Node& n) { n.manual = false; },
        [](Node& n) { n.kind = NodeProtocol::vmess; },
        [](Node& n) { n.uuid = "u"; },
        [](Node& n) { n.username = "u"; },
        [](Node& n) { n.method = "m"; },
        [](Node& n) { n.tlsEnabled = false; },
        [](Node& n) { n.transport = "ws"; },
        [](Node& n) { n.path = "/x"; },
        [](Node& n) { n.transportHost = "t"; },
        [](Node& n) { n.serviceName = "s"; },
        [](Node& n) { n.flow = "f"; },
        [](Node& n) { n.realityPublicKey = "k"; },
        [](Node& n) { n.realityShortID = "ab"; },
        [](Node& n) { n.alpn = "h2"; },
        [](Node& n) { n.congestionControl = "bbr"; },
        [](Node& n) { n.obfsPassword = "o"; },
        [](Node& n) { n.customJSON = "{}"; },
        [](Node& n) { n.countryCode = "JP"; },
        [](Node& n) { n.sortOrder = 1; },
        [](Node& n) { n.name = "cafe"; },
    };
    // Each change is applied to a fresh copy, so a field that equality forgot cannot hide behind
    // an earlier change. The new value must differ from the one in a: the sort order is 0 there,
    // so its entry uses 1. A field added to the node needs its own entry, as nothing here notices
    // a missing one.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Node changed = a;
        changes[i](changed);
        EXPECT_NE(a, changed) << "change " << i;
    }
}

TEST(NodeCodec, EncodesAllKeysAndSortOrderOnlyWhenSet) {
    Node node({.id = "ID",
               .name = "n",
               .host = "h",
               .port = 8443,
               .password = "p",
               .manual = false,
               .kind = NodeProtocol::hysteria2,
               .countryCode = "de"});
    Json json = node.encode();
    std::set<std::string> seen;
    for (const auto& item : json.items())
        seen.insert(item.key());
    // Comparing sets catches missing and surplus keys alike, whatever their order. An unset sort
    // order must therefore be left out altogether and not written as null.
    EXPECT_EQ(seen, std::set<std::string>(kKeys24.begin(), kKeys24.end()));
    EXPECT_EQ(json["port"], Json(8443));
    // The type needs a check of its own, because the JSON library treats 8443 and 8443.0 as equal.
    EXPECT_TRUE(json["port"].is_number_integer());
    EXPECT_EQ(json["manual"], Json(false));
    EXPECT_EQ(json["tlsEnabled"], Json(true));
    EXPECT_EQ(json["kind"], Json("hysteria2"));
    EXPECT_EQ(json["countryCode"], Json("DE"));
    EXPECT_EQ(json["sni"], Json(""));

    // Zero counts as set, so the key appears and the 24 fixed keys become 25.
    node.sortOrder = 0;
    json = node.encode();
    EXPECT_EQ(json.size(), 25u);
    EXPECT_EQ(json["sortOrder"], Json(0));
    EXPECT_EQ(Node::decode(json), node);
}

TEST(NodeCodec, DecodesMinimalObjectWithDefaults) {
    Node node = Node::decode(Json{{"name", "only"}});
    // The decoded node has a freshly generated id. Lending it to the expected node lets one
    // comparison cover all the other fields.
    Node expected({.id = node.id, .name = "only"});
    EXPECT_EQ(node, expected);
    EXPECT_TRUE(isUpperCaseUUID(node.id));
    EXPECT_EQ(node.host, "");
    EXPECT_EQ(node.password, "");
    EXPECT_EQ(node.port, 443);
    EXPECT_EQ(node.kind, NodeProtocol::trojan);
    EXPECT_EQ(node.method, "aes-128-gcm");
    EXPECT_FALSE(node.sortOrder);
    // Decoding the same object twice gives two ids, so an object stored without an id does not
    // keep a stable identity.
    EXPECT_NE(Node::decode(Json{{"name", "only"}}).id, node.id);

    // Null means the default, for every optional key.
    Json nulls = Json{{"name", "n"}};
    // The name is skipped because it is the one required key; a null there is an error, as the
    // rejection table shows.
    for (const std::string& key : kKeys24)
        if (key != "name") nulls[key] = nullptr;
    nulls["sortOrder"] = nullptr;
    Node fromNulls = Node::decode(nulls);
    EXPECT_EQ(fromNulls, Node({.id = fromNulls.id, .name = "n"}));
    EXPECT_TRUE(isUpperCaseUUID(fromNulls.id));
}

// Fields are moved away from their defaults, since a value that was lost and then replaced by its
// default would otherwise go unseen. The empty path matters most: it must come back empty and not
// as "/".
TEST(NodeCodec, RoundTripsEveryField) {
    Node node({.id = "x-1",
               .name = "名",
               .host = "h",
               .port = -5,
               .password = " ",
               .sni = "s",
               .manual = false,
               .kind = NodeProtocol::custom,
               .countryCode = "fr"});
    node.uuid = "u", node.username = "user", node.method = "m", node.tlsEnabled = false;
    node.transport = "ws", node.path = "", node.transportHost = "th", node.serviceName = "sn";
    node.flow = "f", node.realityPublicKey = "k", node.realityShortID = "ab", node.alpn = "h2";
    node.congestionControl = "bbr", node.obfsPassword = "o", node.customJSON = "{\"a\":1}";
    node.sortOrder = std::numeric_limits<std::int64_t>::min();
    // Going through dump and parse tests the actual text form, including the non-ASCII name and
    // the smallest 64-bit number, and not just the JSON value in memory.
    Node back = Node::decode(Json::parse(node.encode().dump()));
    EXPECT_EQ(back, node);
    EXPECT_EQ(back.path, "");
    EXPECT_EQ(back.sortOrder, std::numeric_limits<std::int64_t>::min());

    // Decoding normalises the country code as construction does, so " gb\n" arrives as "GB". Keys
    // it does not know are ignored.
    Json json = node.encode();
    json["countryCode"] = " gb\n";
    json["unknown"] = Json::array({1, 2});
    EXPECT_EQ(Node::decode(json).countryCode, "GB");
}

// A key that is present with the wrong type is an error and never falls back to the default; only
// a missing or null optional key does that. An unknown kind is refused as well.
TEST(NodeCodec, RejectsWrongTypesAndUnknownKinds) {
    struct Case {
        Json object;
        const char* mentions;  // the key the message names
    };
    // Numbers must be JSON integers that fit in signed 64 bits. So 443.0 fails although it is
    // whole, 9223372036854775808 fails because it is one above the maximum, and the 30-digit
    // number fails because it fits no integer type.
    const std::vector<Case> cases = {
        {Json{{"host", "h"}}, "name"},
        {Json{{"name", nullptr}}, "name"},
        {Json{{"name", 5}}, "name"},
        {Json{{"name", "n"}, {"id", 7}}, "id"},
        {Json{{"name", "n"}, {"port", "443"}}, "port"},
        {Json{{"name", "n"}, {"port", 443.0}}, "port"},
        {Json{{"name", "n"}, {"port", 1.5}}, "port"},
        {Json{{"name", "n"}, {"port", true}}, "port"},
        {Json{{"name", "n"}, {"port", 9223372036854775808ULL}}, "port"},
        {Json::parse(R"({"name":"n","port":1e300})"), "port"},
        {Json::parse(R"({"name":"n","port":123456789012345678901234567890})"), "port"},
        {Json{{"name", "n"}, {"manual", 1}}, "manual"},
        {Json{{"name", "n"}, {"tlsEnabled", "true"}}, "tlsEnabled"},
        {Json{{"name", "n"}, {"kind", "Trojan"}}, "kind"},
        {Json{{"name", "n"}, {"kind", "SOCKS5"}}, "kind"},
        {Json{{"name", "n"}, {"kind", ""}}, "kind"},
        {Json{{"name", "n"}, {"kind", 0}}, "kind"},
        {Json{{"name", "n"}, {"countryCode", Json::array()}}, "countryCode"},
        {Json{{"name", "n"}, {"customJSON", Json::object()}}, "customJSON"},
        {Json{{"name", "n"}, {"sortOrder", "1"}}, "sortOrder"},
        {Json{{"name", "n"}, {"sortOrder", 2.0}}, "sortOrder"},
    };
    for (const auto& c : cases) {
        // A plain EXPECT_THROW would not give access to the message, hence the try block. An
        // exception of another type is not caught here and fails the test.
        try {
            Node::decode(c.object);
            ADD_FAILURE() << "decoded " << c.object.dump();
        } catch (const DecodingError& e) {
            // The key is searched for together with its quotation marks, so "id" cannot be found
            // by chance inside a longer word.
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + c.mentions + "\""),
                      std::string::npos)
                << e.what();
        }
    }
    // An array around a good object is not unwrapped, and a null document is refused although a
    // null optional key is fine.
    for (const Json& notObject : {Json::array({Json{{"name", "n"}}}), Json("n"), Json()})
        EXPECT_THROW(Node::decode(notObject), DecodingError);

    // The extremes of the signed 64-bit range are accepted.
    EXPECT_EQ(Node::decode(Json::parse(R"({"name":"n","port":9223372036854775807})")).port,
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(Node::decode(Json::parse(R"({"name":"n","port":-9223372036854775808})")).port,
              std::numeric_limits<std::int64_t>::min());
}
