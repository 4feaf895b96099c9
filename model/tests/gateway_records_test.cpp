/*
 * Checks how Node::server and Node::serverV7 turn two JSON layouts of a server record into a Node:
 * the first reads flat keys, the second also reads nested auth, tls, obfs and transport objects.
 * Two builders supply a small valid record of each layout, and a test overlays the keys it is
 * about. Errors are compared by their message text, which a helper takes from the thrown
 * ClientError. The expected messages also fix an order: the protocol is judged first, and the
 * finished node is then validated by name, then address, then credentials.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/client_error.h"
#include "model/decoding_error.h"
#include "model/node.h"

using Json = nlohmann::json;

namespace {

// The mapped uuid is compared with this exact uppercase text, so reading a record must keep the
// letter case as received.
const std::string kUUID = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
// One message covers a bad host and a bad port, so a case that means to test one of them has to
// keep the other valid.
const std::string kAddress = "请填写有效服务器地址与端口（1–65535）";

// Turns the outcome of a build into text that can be compared. A build that succeeds gives a
// marker that matches no real message, so a missing error shows up as a mismatch. An exception
// that is not a ClientError passes through and fails the calling test.
std::string failure(const std::function<Node()>& build) {
    try {
        build();
        return "(no failure)";
    } catch (const ClientError& e) {
        return e.message();
    }
}

// Extra keys replace the defaults by name, so older({{"password", ""}}) keeps the id and host but
// has an empty password. An empty brace pair arrives as JSON null, and update throws on anything
// but an object, hence the null check.
Json older(Json extra) {
    Json record = {{"id", 7}, {"remoteAddr", "h.example"}, {"password", "pw"}};
    if (!extra.is_null()) record.update(extra);
    return record;
}

// The overlay is shallow: passing "auth" replaces the whole nested object and drops the default
// password. A case that needs both a password and another credential must therefore repeat the
// password inside its own auth object.
Json v7(Json extra) {
    Json record = {{"id", 7}, {"host", "h.example"}, {"auth", {{"password", "pw"}}}};
    if (!extra.is_null()) record.update(extra);
    return record;
}

}  // namespace

// The blanks in this record show which fields are cleaned. The host loses its surrounding
// whitespace, the protocol is trimmed and lowercased, and " jp" becomes "JP". The port arrives as
// text and must come out as a number, while the key named "unrelated" must have no effect.
TEST(GatewayServer, MapsAFullOlderRecord) {
    Json record = {
        {"id", 42},
        {"servernameCN", "东京"},
        {"remoteAddr", " \tjp.example\n"},
        {"remotePort", "8443"},
        {"protocol", " VLESS "},
        {"password", kUUID},
        {"sni", "sni.example"},
        {"flow", "xtls-rprx-vision"},
        {"realityPublicKey", "pub"},
        {"realityShortID", "0a1b"},
        {"alpn", "h2,http/1.1"},
        {"obfsPassword", "ob"},
        {"transport", "WS "},
        {"path", "/ray"},
        {"transportHost", "th"},
        {"serviceName", "svc"},
        {"countryCode", " jp"},
        {"order", 3},
        {"unrelated", Json::array()},
    };
    Node node = Node::server(record);
    Node expected({.id = "server-42",
                   .name = "东京",
                   .host = "jp.example",
                   .port = 8443,
                   .password = "",
                   .sni = "sni.example",
                   .manual = false,
                   .kind = NodeProtocol::vless,
                   .countryCode = "JP"});
    // The record has no uuid key. For vless the UUID found in the password field moves here, which
    // is why the expected password above is empty.
    expected.uuid = kUUID;
    // No tls key is given and the port is 8443, so the switch is derived from the other fields: a
    // server name or a REALITY key is enough to turn it on for vless.
    expected.tlsEnabled = true;
    expected.flow = "xtls-rprx-vision";
    expected.realityPublicKey = "pub";
    expected.realityShortID = "0a1b";
    expected.alpn = "h2,http/1.1";
    expected.obfsPassword = "ob";
    // The transport is lowercased but not trimmed, so "WS " keeps its trailing blank, unlike the
    // protocol and the host.
    expected.transport = "ws ";
    expected.path = "/ray";
    expected.transportHost = "th";
    expected.serviceName = "svc";
    EXPECT_EQ(node, expected);
    EXPECT_FALSE(node.sortOrder);  // older records carry no order
}

// The same target fields are filled from nested objects here. The empty name_cn gives way to
// name_en, "HY2" is accepted as a short form of hysteria2, and the uuid inside auth is dropped
// because this protocol logs in with its password.
TEST(GatewayServer, MapsAFullV7Record) {
    Json record = {
        {"id", "a1"},
        {"name_cn", ""},
        {"name_en", "Frankfurt"},
        {"host", "de.example"},
        {"port", 10443},
        {"protocol", "HY2"},
        {"country", "de\n"},
        {"order", "-2"},
        {"auth", {{"password", "pw"}, {"uuid", "ignored"}, {"flow", "f"}}},
        {"tls",
         {{"sni", "s.example"},
          {"alpn", {"h3", " h2"}},
          {"reality", {{"public_key", "pk"}, {"short_id", "ab"}}}}},
        {"obfs", {{"type", "salamander"}, {"password", "salt"}}},
        {"transport", {{"type", "GRPC"}, {"path", ""}, {"host", "th"}, {"service_name", "svc"}}},
    };
    Node node = Node::serverV7(record);
    Node expected({.id = "server-a1",
                   .name = "Frankfurt",
                   .host = "de.example",
                   .port = 10443,
                   .password = "pw",
                   .sni = "s.example",
                   .manual = false,
                   .kind = NodeProtocol::hysteria2,
                   .countryCode = "DE"});
    expected.flow = "f";
    expected.realityPublicKey = "pk";
    expected.realityShortID = "ab";
    expected.alpn = "h3, h2";  // elements are joined untrimmed
    expected.obfsPassword = "salt";
    // The record's empty path is not copied as empty text: the expected node leaves path
    // untouched, so the result has to equal the default of a new Node.
    expected.transport = "grpc";
    expected.transportHost = "th";
    expected.serviceName = "svc";
    // The order came in as the text "-2"; signed decimal text is accepted as well as a JSON
    // number.
    expected.sortOrder = -2;
    EXPECT_EQ(node, expected);
}

// In older records a missing, null or empty protocol falls back to route_type, and without that to
// trojan. A protocol that is present wins, so "Trojan" with route_type "vless" stays trojan. Older
// values are trimmed and lowercased, whereas V7 values are lowercased only.
TEST(GatewayServer, ProtocolRule) {
    struct Case {
        Json record;
        bool isV7;
        NodeProtocol kind;
    };
    const std::vector<Case> cases = {
        {older({}), false, NodeProtocol::trojan},
        {older({{"protocol", ""}, {"route_type", " SS "}}), false, NodeProtocol::shadowsocks},
        {older({{"protocol", nullptr}, {"route_type", "vmess"}, {"uuid", kUUID}}), false,
         NodeProtocol::vmess},
        {older({{"protocol", "Trojan"}, {"route_type", "vless"}}), false, NodeProtocol::trojan},
        {older({{"protocol", "HYSTERIA2"}}), false, NodeProtocol::hysteria2},
        {older({{"protocol", "\u3000shadowsocks\u2029"}}), false, NodeProtocol::shadowsocks},
        {v7({{"protocol", "SS"}}), true, NodeProtocol::shadowsocks},
        {v7({}), true, NodeProtocol::trojan},
        {v7({{"protocol", "hysteria2"}}), true, NodeProtocol::hysteria2},
        {v7({{"protocol", "VMess"}, {"auth", {{"uuid", kUUID}}}}), true, NodeProtocol::vmess},
        // V7 has no fallback key.
        {v7({{"route_type", "vless"}}), true, NodeProtocol::trojan},
    };
    for (const auto& c : cases) {
        Node node = c.isV7 ? Node::serverV7(c.record) : Node::server(c.record);
        EXPECT_EQ(node.kind, c.kind) << c.record.dump();
        EXPECT_FALSE(node.manual);
    }

    // The message quotes the protocol after normalisation, so these texts also reveal how it was
    // read: " Socks " is reported as "socks" for an older record, but " ss " keeps its blanks in
    // V7.
    struct Failure {
        Json record;
        bool isV7;
        std::string message;
    };
    // A protocol that is not a string is turned into text before the lookup: 5 is reported as "5"
    // and true as "1". The kinds custom, socks, tuic and anytls exist in NodeProtocol, yet a
    // gateway record may not ask for them.
    const std::vector<Failure> failures = {
        {older({{"protocol", "TUIC"}}), false, "暂不支持服务器协议「tuic」"},
        {older({{"route_type", " Socks "}}), false, "暂不支持服务器协议「socks」"},
        {older({{"protocol", "custom"}}), false, "暂不支持服务器协议「custom」"},
        {older({{"protocol", 5}}), false, "暂不支持服务器协议「5」"},
        {v7({{"protocol", " ss "}}), true, "暂不支持服务器协议「 ss 」"},
        {v7({{"protocol", "AnyTLS"}}), true, "暂不支持服务器协议「anytls」"},
        {v7({{"protocol", true}}), true, "暂不支持服务器协议「1」"},
        // The protocol fails before anything else is looked at.
        {Json{{"protocol", "http"}}, false, "暂不支持服务器协议「http」"},
    };
    for (const auto& f : failures)
        EXPECT_EQ(
            failure([&] { return f.isV7 ? Node::serverV7(f.record) : Node::server(f.record); }),
            f.message);
}

// A missing port means 443, but a port that is present and unreadable becomes 0. Since 0 lies
// outside 1–65535, validation then refuses the node, so a broken value never turns into the
// default by accident.
TEST(GatewayServer, PortAndOrderParsing) {
    struct Case {
        Json value;  // null Json with absent = true means the key is missing
        bool absent;
        std::int64_t port;
    };
    // Text must be a whole decimal number with at most one sign: "+8080" passes, while blanks,
    // "80.5" and "0x50" do not. Text too large for 64 bits also reads as 0 and does not wrap. The
    // number 8080.0 has no fraction and is accepted, and true reads as 1.
    const std::vector<Case> cases = {
        {Json(), true, 443},
        {Json(8080), false, 8080},
        {Json("8080"), false, 8080},
        {Json("+8080"), false, 8080},
        {Json(8080.0), false, 8080},
        {Json(), false, 0},
        {Json(""), false, 0},
        {Json("abc"), false, 0},
        {Json(" 8080"), false, 0},
        {Json("8080 "), false, 0},
        {Json("80.5"), false, 0},
        {Json("+-80"), false, 0},
        {Json("-"), false, 0},
        {Json("0x50"), false, 0},
        {Json("99999999999999999999"), false, 0},
        {Json(true), false, 1},
        {Json::array({443}), false, 0},
    };
    for (const auto& c : cases) {
        Json record = older({});
        Json recordV7 = v7({});
        // Both layouts get the same value under their own key, so each row proves that the two
        // readers parse ports alike. For an absent row neither key is written.
        if (!c.absent) record["remotePort"] = c.value, recordV7["port"] = c.value;
        for (bool isV7 : {false, true}) {
            const Json& r = isV7 ? recordV7 : record;
            auto build = [&] { return isV7 ? Node::serverV7(r) : Node::server(r); };
            // An expected port outside the valid range stands for a refused record, so row "true"
            // checks for port 1 while row "abc" checks for the address message.
            if (c.port >= 1 && c.port <= 65535)
                EXPECT_EQ(build().port, c.port) << c.value.dump() << isV7;
            else
                EXPECT_EQ(failure(build), kAddress) << c.value.dump() << isV7;
        }
    }
    // Out-of-range ports parse and are then refused by validation.
    EXPECT_EQ(failure([] { return Node::server(older({{"remotePort", "-1"}})); }), kAddress);
    EXPECT_EQ(failure([] { return Node::server(older({{"remotePort", 65536}})); }), kAddress);

    struct Order {
        Json value;
        std::optional<std::int64_t> sortOrder;
    };
    // Unlike a bad port, a bad order is no error: the record is kept and simply has no sort order.
    // The two long numbers probe the 64-bit limit. The smallest value is kept, and
    // 9223372036854775808, one above the largest, is dropped.
    const std::vector<Order> orders = {
        {Json(3), 3},
        {Json("3"), 3},
        {Json("-9223372036854775808"), INT64_MIN},
        {Json("9223372036854775808"), std::nullopt},
        {Json("three"), std::nullopt},
        {Json(), std::nullopt},
        {Json(2.5), std::nullopt},
    };
    for (const auto& o : orders)
        EXPECT_EQ(Node::serverV7(v7({{"order", o.value}})).sortOrder, o.sortOrder)
            << o.value.dump();
    EXPECT_FALSE(Node::serverV7(v7({})).sortOrder);
}

// Older hosts are trimmed before use, and a record without a name takes the trimmed host as its
// name. A name that is given keeps its blanks.
TEST(GatewayServer, NamesHostsAndIds) {
    EXPECT_EQ(Node::server(older({{"remoteAddr", "  a.example \n"}})).host, "a.example");
    EXPECT_EQ(Node::server(older({{"remoteAddr", " a.example "}})).name, "a.example");
    EXPECT_EQ(Node::server(older({{"servernameCN", " n "}})).name, " n ");
    // V7 hosts are not trimmed, so the trailing blank survives the reading and validation refuses
    // the address.
    EXPECT_EQ(failure([] { return Node::serverV7(v7({{"host", "a.example "}})); }), kAddress);
    // The name is set here so that the check for it passes and the null host is what fails.
    EXPECT_EQ(failure([] {
                  return Node::server(older({{"remoteAddr", nullptr}, {"servernameCN", "n"}}));
              }),
              kAddress);
    // Without host or name the line has no name, and that check comes first.
    EXPECT_EQ(failure([] {
                  return Node::server(older({{"remoteAddr", nullptr}}));
              }),
              "请填写线路名称");

    // The Chinese name comes first, then the English one, then the host; empty text counts as
    // missing at each step.
    EXPECT_EQ(Node::serverV7(v7({{"name_cn", "中"}, {"name_en", "en"}})).name, "中");
    EXPECT_EQ(Node::serverV7(v7({{"name_cn", ""}, {"name_en", "en"}})).name, "en");
    EXPECT_EQ(Node::serverV7(v7({{"name_cn", ""}, {"name_en", ""}})).name, "h.example");

    // A null or missing id leaves just the prefix. Two such records get the same id, so the id
    // cannot tell them apart.
    EXPECT_EQ(Node::server(older({{"id", nullptr}})).id, "server-");
    Json noId = older({});
    noId.erase("id");
    EXPECT_EQ(Node::server(noId).id, "server-");
    EXPECT_EQ(Node::serverV7(v7({{"id", 12}})).id, "server-12");
    EXPECT_EQ(Node::serverV7(v7({{"id", "x"}})).id, "server-x");

    // A code that does not come out as two letters is dropped without an error.
    EXPECT_EQ(Node::server(older({{"countryCode", "usa"}})).countryCode, "");
    // Upper-casing follows the Unicode rules, where ß becomes two letters, so a single input
    // character yields a full code.
    EXPECT_EQ(Node::serverV7(v7({{"country", " \u00DF"}})).countryCode, "SS");
}

// Which credential a node keeps depends on its protocol: vless and vmess end up with a uuid and an
// empty password, trojan with a password and an empty uuid.
TEST(GatewayServer, CredentialsByProtocol) {
    // UUID only in the password field.
    Node vless = Node::server(older({{"protocol", "vless"}, {"password", kUUID}}));
    EXPECT_EQ(vless.uuid, kUUID);
    EXPECT_EQ(vless.password, "");
    Node vmess = Node::serverV7(v7({{"protocol", "vmess"}, {"auth", {{"password", kUUID}}}}));
    EXPECT_EQ(vmess.uuid, kUUID);
    EXPECT_EQ(vmess.password, "");
    // "uuid" wins over "password".
    EXPECT_EQ(Node::server(older({{"protocol", "vless"}, {"uuid", kUUID}})).uuid, kUUID);
    EXPECT_EQ(failure([] {
                  return Node::server(older({{"protocol", "vless"}, {"uuid", "bad"}}));
              }),
              "请填写有效的 UUID");
    // A trojan line does not take a UUID.
    EXPECT_EQ(Node::server(older({{"uuid", kUUID}})).uuid, "");
    EXPECT_EQ(Node::server(older({})).password, "pw");

    EXPECT_EQ(failure([] { return Node::server(older({{"password", ""}})); }), "请填写服务器密码");
    // An auth value that is not an object counts as holding no credentials. The user sees the
    // message about the missing password and not one about a wrong type.
    EXPECT_EQ(failure([] { return Node::serverV7(v7({{"auth", "pw"}})); }), "请填写服务器密码");
    EXPECT_EQ(failure([] { return Node::serverV7(v7({{"auth", nullptr}})); }), "请填写服务器密码");
}

// A Boolean tls value decides for trojan, hysteria2, vless and vmess. Without one, trojan and
// hysteria2 are on, while vless and vmess depend on hints such as port 443. Shadowsocks is off
// whatever the record says.
TEST(GatewayServer, MethodAndTLS) {
    struct Case {
        const char* what;
        Json record;
        bool isV7;
        bool tls;
    };
    // Rows without a port get 443, so those testing another hint set port 80 first. The text
    // "false" and the number 0 are not Booleans; they are ignored, and port 443 then turns TLS on.
    // In V7 the mere presence of the reality key counts, even when its value is null.
    const std::vector<Case> cases = {
        {"ss ignores tls", older({{"protocol", "ss"}, {"tls", true}}), false, false},
        {"ss v7 ignores tls", v7({{"protocol", "ss"}, {"tls", {{"enabled", true}}}}), true, false},
        {"vless other port", older({{"protocol", "vless"}, {"uuid", kUUID}, {"remotePort", 80}}),
         false, false},
        {"vless port 443", older({{"protocol", "vless"}, {"uuid", kUUID}}), false, true},
        {"vless sni",
         older({{"protocol", "vless"}, {"uuid", kUUID}, {"remotePort", 80}, {"sni", "s"}}), false,
         true},
        {"vless reality key",
         older({{"protocol", "vless"},
                {"uuid", kUUID},
                {"remotePort", 80},
                {"realityPublicKey", "k"}}),
         false, true},
        {"explicit false beats 443",
         older({{"protocol", "vmess"}, {"uuid", kUUID}, {"tls", false}}), false, false},
        {"string false is no Boolean",
         older({{"protocol", "vmess"}, {"uuid", kUUID}, {"tls", "false"}}), false, true},
        {"numeric 0 is no Boolean", older({{"protocol", "vmess"}, {"uuid", kUUID}, {"tls", 0}}),
         false, true},
        {"explicit true",
         older({{"protocol", "vmess"}, {"uuid", kUUID}, {"remotePort", 80}, {"tls", true}}), false,
         true},
        {"trojan stays on", older({{"tls", "no"}}), false, true},
        {"trojan explicit off", older({{"tls", false}}), false, false},
        {"hysteria2 explicit off", v7({{"protocol", "hy2"}, {"tls", {{"enabled", false}}}}), true,
         false},
        {"v7 vless other port",
         v7({{"protocol", "vless"}, {"port", 80}, {"auth", {{"uuid", kUUID}}}}), true, false},
        {"v7 null reality counts",
         v7({{"protocol", "vless"},
             {"port", 80},
             {"auth", {{"uuid", kUUID}}},
             {"tls", {{"reality", nullptr}}}}),
         true, true},
        {"v7 false beats reality and 443",
         v7({{"protocol", "vmess"},
             {"auth", {{"uuid", kUUID}}},
             {"tls", {{"enabled", false}, {"reality", Json::object()}}}}),
         true, false},
        {"v7 tls not an object",
         v7({{"protocol", "vless"}, {"port", 80}, {"auth", {{"uuid", kUUID}}}, {"tls", true}}),
         true, false},
    };
    for (const auto& c : cases) {
        Node node = c.isV7 ? Node::serverV7(c.record) : Node::server(c.record);
        EXPECT_EQ(node.tlsEnabled, c.tls) << c.what;
    }

    // The default cipher differs by layout: older Shadowsocks records fall back to aes-256-gcm, V7
    // records to 2022-blake3-aes-128-gcm. A given method is trimmed and lowercased in both.
    EXPECT_EQ(Node::server(older({{"protocol", "ss"}})).method, "aes-256-gcm");
    EXPECT_EQ(
        Node::server(older({{"protocol", "ss"}, {"method", " \tCHACHA20-Poly1305\n"}})).method,
        "chacha20-poly1305");
    EXPECT_EQ(Node::serverV7(v7({{"protocol", "ss"}})).method, "2022-blake3-aes-128-gcm");
    EXPECT_EQ(Node::serverV7(v7({{"protocol", "ss"},
                                 {"auth", {{"password", "p"}, {"method", " AES-256-GCM "}}}}))
                  .method,
              "aes-256-gcm");
    // This record is a trojan one, so its method "x" is not read and the node shows a third
    // default value.
    EXPECT_EQ(Node::server(older({{"method", "x"}})).method, "aes-128-gcm");
}

TEST(GatewayServer, V7NestedObjects) {
    // The whole tls object is replaced on a trojan record, which needs no more than its password
    // to be valid, so a case can hold just the key it tests.
    auto withTLS = [](Json tls) { return Node::serverV7(v7({{"tls", tls}})); };
    EXPECT_EQ(withTLS({{"alpn", {"h2", "http/1.1"}}}).alpn, "h2,http/1.1");
    EXPECT_EQ(withTLS({{"alpn", Json::array()}}).alpn, "");
    // One element that is not text voids the whole list; "h2" is not kept on its own.
    EXPECT_EQ(withTLS({{"alpn", {"h2", 3}}}).alpn, "");
    EXPECT_EQ(withTLS({{"alpn", "h2"}}).alpn, "h2");
    EXPECT_EQ(withTLS({{"alpn", {" h2 "}}}).alpn, " h2 ");

    Node notObject = withTLS({{"reality", "pk"}});
    EXPECT_EQ(notObject.realityPublicKey, "");
    EXPECT_EQ(notObject.realityShortID, "");

    // Nested keys of the wrong type count as absent; nothing fails on its own.
    Node odd = Node::serverV7(v7(
        {{"transport", Json::array({"ws"})}, {"obfs", "x"}, {"tls", {{"sni", Json::object()}}}}));
    // The transport here is an array and not an object, so its type and path fall back to the
    // defaults instead of being taken from the array.
    EXPECT_EQ(odd.transport, "tcp");
    EXPECT_EQ(odd.path, "/");
    EXPECT_EQ(odd.obfsPassword, "");
    EXPECT_EQ(odd.sni, "");
    // Older records read the same names at the top level only.
    EXPECT_EQ(Node::server(older({{"transport", {{"type", "ws"}}}})).transport, "tcp");
}

// The reader takes an explicit false for TLS even when a REALITY key is present, and it is
// validation that refuses the pair. The earlier case with an empty reality object passes because
// no public key comes out of it.
TEST(GatewayServer, ValidatesTheResult) {
    // REALITY from the record is checked like any other line.
    EXPECT_EQ(failure([] {
                  return Node::serverV7(
                      v7({{"protocol", "vless"},
                          {"auth", {{"uuid", kUUID}}},
                          {"tls", {{"enabled", false}, {"reality", {{"public_key", "k"}}}}}}));
              }),
              "Reality 需要启用 TLS");
    // The key turns TLS on, so the check gets as far as the short ID. "abc" is valid hexadecimal
    // but has three digits, an odd number.
    EXPECT_EQ(failure([] {
                  return Node::server(older({{"protocol", "vless"},
                                             {"uuid", kUUID},
                                             {"realityPublicKey", "k"},
                                             {"realityShortID", "abc"}}));
              }),
              "Reality Short ID 需为不超过 16 位的偶数位十六进制字符串");
    // This record lacks a host and a password alike; the address message shows which check runs
    // first.
    EXPECT_EQ(failure([] { return Node::serverV7(Json{{"name_en", "n"}}); }), kAddress);
    EXPECT_EQ(failure([] { return Node::serverV7(Json::object()); }), "请填写线路名称");
}

// A record of the wrong JSON type is reported as DecodingError, apart from the ClientError
// messages that a readable but invalid record gives. JSON null is refused as well and is not read
// as an empty record.
TEST(GatewayServer, RecordThatIsNoObject) {
    for (const Json& record : {Json::array(), Json("x"), Json(), Json(1)}) {
        EXPECT_THROW(Node::server(record), DecodingError);
        EXPECT_THROW(Node::serverV7(record), DecodingError);
    }
}
