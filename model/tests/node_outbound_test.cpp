/*
 * Pins the JSON that a Node produces: outbound gives the entry for one server, and configuration
 * places that entry among the log, DNS, inbound and route sections. Most tests start from a node
 * with its fields filled in, change or clear a few, and look at which keys follow. The expected
 * side is put together from small shared pieces for TLS, transport and the common server keys.
 * Neither call needs a step before it, and outbound leaves the node unchanged, so the tests call
 * both repeatedly on one node.
 */
#include <gtest/gtest.h>

#include <regex>

#include "model/node.h"
#include "model/network_defaults.h"

namespace {

using Json = nlohmann::json;

// Every field the outbound reads is set, so each kind's table shows what it takes and leaves.
Node fullNode(NodeProtocol kind) {
    // The host, the sni and the transport host set below are three different names, so a value
    // that ends up under the wrong key makes a comparison fail.
    Node node({.id = "ID",
               .name = "n",
               .host = "h.example",
               .port = 8443,
               .password = "pw",
               .sni = "sni.example",
               .kind = kind});
    node.uuid = "uu";
    node.username = "user";
    node.method = "chacha20-ietf-poly1305";
    node.tlsEnabled = true;
    node.transport = "ws";
    node.path = "/p";
    node.transportHost = "th.example";
    node.serviceName = "svc";
    node.flow = "xtls-rprx-vision";
    node.realityPublicKey = "pub";
    node.realityShortID = "sid";
    node.alpn = "h2";
    node.congestionControl = "bbr";
    node.obfsPassword = "ob";
    return node;
}

// The node's alpn is the text "h2", but the output holds a list. This is the part shared by the
// kinds with TLS; vless adds its REALITY keys on top.
const Json kTls = {{"enabled", true},
                   {"server_name", "sni.example"},
                   {"insecure", false},
                   {"min_version", "1.2"},
                   {"alpn", {"h2"}}};
// For ws the host goes into a Host header, unlike http and httpupgrade, which have a host key of
// their own.
const Json kWs = {{"type", "ws"}, {"path", "/p"}, {"headers", {{"Host", "th.example"}}}};

// The tag is the same for each kind because the route section sends traffic to "proxy" by that
// name.
Json base(const char* type) {
    return {{"type", type}, {"tag", "proxy"}, {"server", "h.example"}, {"server_port", 8443}};
}

// The object is taken by value, so the shared constants stay unchanged. A key present in both
// takes its value from the second.
Json with(Json object, const Json& more) {
    object.update(more);
    return object;
}

// The node carries values for every kind, so exact equality also proves what is left out:
// shadowsocks and socks get no tls, and hysteria2, tuic, anytls and http get no transport although
// the node says "ws".
TEST(NodeOutbound, EveryProtocolKeyForKey) {
    // vless alone gets these two objects, even though the node for each other kind has the same
    // REALITY key set.
    Json vlessTls = kTls;
    vlessTls["reality"] = {{"enabled", true}, {"public_key", "pub"}, {"short_id", "sid"}};
    vlessTls["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    struct Case {
        NodeProtocol kind;
        Json expected;
    };
    std::vector<Case> cases = {
        {NodeProtocol::trojan,
         with(base("trojan"), {{"password", "pw"}, {"tls", kTls}, {"transport", kWs}})},
        {NodeProtocol::shadowsocks,
         with(base("shadowsocks"), {{"password", "pw"}, {"method", "chacha20-ietf-poly1305"}})},
        {NodeProtocol::vless, with(base("vless"), {{"uuid", "uu"},
                                                   {"flow", "xtls-rprx-vision"},
                                                   {"tls", vlessTls},
                                                   {"transport", kWs}})},
        {NodeProtocol::vmess, with(base("vmess"), {{"uuid", "uu"},
                                                   {"security", "auto"},
                                                   {"alter_id", 0},
                                                   {"tls", kTls},
                                                   {"transport", kWs}})},
        {NodeProtocol::hysteria2,
         with(base("hysteria2"), {{"password", "pw"},
                                  {"obfs", {{"type", "salamander"}, {"password", "ob"}}},
                                  {"tls", kTls}})},
        {NodeProtocol::tuic,
         with(base("tuic"),
              {{"password", "pw"}, {"uuid", "uu"}, {"congestion_control", "bbr"}, {"tls", kTls}})},
        {NodeProtocol::anytls, with(base("anytls"), {{"password", "pw"}, {"tls", kTls}})},
        {NodeProtocol::socks,
         with(base("socks"), {{"version", "5"}, {"username", "user"}, {"password", "pw"}})},
        {NodeProtocol::http,
         with(base("http"), {{"username", "user"}, {"password", "pw"}, {"tls", kTls}})},
    };
    for (const auto& [kind, expected] : cases) {
        Node node = fullNode(kind);
        // The copy is compared after the calls to show that building the output does not alter the
        // node.
        Node before = node;
        Json outbound = node.outbound();
        EXPECT_EQ(outbound, expected) << kind.rawValue();
        // No address and an empty address mean the same thing: the server key keeps the node's own
        // host.
        EXPECT_EQ(outbound, node.outbound(std::nullopt));
        EXPECT_EQ(outbound, node.outbound(std::string()));
        EXPECT_EQ(outbound, node.outbound());  // same every time
        EXPECT_EQ(node, before);
        // == takes 0 and 0.0 as equal; the text tells the JSON types apart.
        EXPECT_EQ(outbound.dump(), expected.dump()) << kind.rawValue();
        EXPECT_TRUE(outbound["server_port"].is_number_integer());
    }
}

TEST(NodeOutbound, ResolvedAddressReplacesServerButNotServerName) {
    Node node = fullNode(NodeProtocol::trojan);
    node.sni.clear();
    Json outbound = node.outbound(std::string("203.0.113.9"));
    EXPECT_EQ(outbound["server"], "203.0.113.9");
    EXPECT_EQ(outbound["tls"]["server_name"], "h.example");
}

// For trojan, hysteria2, tuic and anytls the switch has no effect and TLS stays. vless, vmess and
// http lose it when the switch is off, while shadowsocks and socks have no tls key in either
// state.
TEST(NodeOutbound, TlsSwitchDependsOnTheKind) {
    struct Case {
        NodeProtocol kind;
        bool tls;
    };
    for (auto [kind, tls] :
         {Case{NodeProtocol::trojan, true}, Case{NodeProtocol::hysteria2, true},
          Case{NodeProtocol::tuic, true}, Case{NodeProtocol::anytls, true},
          Case{NodeProtocol::vless, false}, Case{NodeProtocol::vmess, false},
          Case{NodeProtocol::http, false}, Case{NodeProtocol::shadowsocks, false},
          Case{NodeProtocol::socks, false}}) {
        Node node = fullNode(kind);
        node.tlsEnabled = false;
        Json outbound = node.outbound();
        EXPECT_EQ(outbound.contains("tls"), tls) << kind.rawValue();
        if (tls) {
            // The object must say enabled even though the node's own switch is false, since these
            // kinds do not follow it.
            EXPECT_EQ(outbound["tls"]["enabled"], true);
            EXPECT_FALSE(outbound["tls"].contains("reality"));
        }
    }
}

TEST(NodeOutbound, OptionalKeysLeftOutWhenEmpty) {
    Node vless = fullNode(NodeProtocol::vless);
    vless.flow.clear();
    vless.realityShortID.clear();
    // After splitting at commas and trimming, no piece is left, so the alpn key is dropped and no
    // empty list is written.
    vless.alpn = " , ,\t,";
    Json outbound = vless.outbound();
    EXPECT_FALSE(outbound.contains("flow"));
    EXPECT_FALSE(outbound["tls"].contains("alpn"));
    // The public key decides whether the reality object exists; an empty short ID is still written
    // as empty text.
    EXPECT_EQ(outbound["tls"]["reality"]["short_id"], "");
    EXPECT_TRUE(outbound["tls"].contains("utls"));
    // Clearing the public key removes both objects, since the fingerprint comes along just with
    // REALITY.
    vless.realityPublicKey.clear();
    EXPECT_FALSE(vless.outbound()["tls"].contains("reality"));
    EXPECT_FALSE(vless.outbound()["tls"].contains("utls"));

    Node trojan = fullNode(NodeProtocol::trojan);  // REALITY is for VLESS only
    EXPECT_FALSE(trojan.outbound()["tls"].contains("reality"));

    Node hysteria = fullNode(NodeProtocol::hysteria2);
    hysteria.obfsPassword.clear();
    EXPECT_FALSE(hysteria.outbound().contains("obfs"));

    Node tuic = fullNode(NodeProtocol::tuic);
    // tuic keeps its keys even when they are empty, unlike the optional flow and obfs keys above.
    tuic.congestionControl.clear();
    tuic.password.clear();
    tuic.uuid.clear();
    EXPECT_EQ(tuic.outbound()["congestion_control"], "");
    EXPECT_EQ(tuic.outbound()["password"], "");
    EXPECT_EQ(tuic.outbound()["uuid"], "");

    // The username governs the pair: without it the password "pw" is left out too, although it is
    // still set on the node.
    for (NodeProtocol kind : {NodeProtocol::socks, NodeProtocol::http}) {
        Node node = fullNode(kind);
        node.username.clear();
        Json out = node.outbound();
        EXPECT_FALSE(out.contains("username"));
        EXPECT_FALSE(out.contains("password"));
    }
    Node socks = fullNode(NodeProtocol::socks);
    // The version is the text "5"; a number would be a different JSON type.
    EXPECT_TRUE(socks.outbound()["version"].is_string());
}

// Pieces are cut at commas and trimmed of blanks and tabs, but not of line breaks, so "h2\n" keeps
// its newline. Empty pieces vanish, while duplicates and their order stay. A null list here means
// that the key must be absent.
TEST(NodeOutbound, AlpnPieces) {
    struct Case {
        const char* alpn;
        Json list;
    };
    for (const auto& [alpn, list] :
         {Case{"h2 , \t , http/1.1", {"h2", "http/1.1"}}, Case{"h2,,h2", {"h2", "h2"}},
          Case{"\th3\t", {"h3"}}, Case{"h2\n", {"h2\n"}}, Case{"", nullptr},
          Case{",, ,", nullptr}}) {
        Node node = fullNode(NodeProtocol::anytls);
        node.alpn = alpn;
        Json tls = node.outbound()["tls"];
        if (list.is_null())
            EXPECT_FALSE(tls.contains("alpn")) << alpn;
        else
            EXPECT_EQ(tls["alpn"], list) << alpn;
    }
}

// Transport names are matched exactly, so "WS", "tcp" and empty text all give no transport key.
// The host takes a different form by type: a list for http, plain text for httpupgrade, and
// nothing for grpc, which uses the service name.
TEST(NodeOutbound, Transports) {
    struct Case {
        const char* transport;
        const char* host;
        Json expected;
    };
    for (const auto& [transport, host, expected] : std::vector<Case>{
             {"ws", "", {{"type", "ws"}, {"path", "/p"}}},
             {"grpc", "th", {{"type", "grpc"}, {"service_name", "svc"}}},
             {"http", "th", {{"type", "http"}, {"path", "/p"}, {"host", {"th"}}}},
             {"http", "", {{"type", "http"}, {"path", "/p"}}},
             {"httpupgrade", "th", {{"type", "httpupgrade"}, {"path", "/p"}, {"host", "th"}}},
             {"tcp", "th", nullptr},
             {"WS", "th", nullptr},
             {"", "th", nullptr},
         }) {
        // These three kinds share the transport rules, so each row must hold for all of them.
        for (NodeProtocol kind : {NodeProtocol::trojan, NodeProtocol::vless, NodeProtocol::vmess}) {
            Node node = fullNode(kind);
            node.transport = transport;
            node.transportHost = host;
            Json outbound = node.outbound();
            if (expected.is_null())
                EXPECT_FALSE(outbound.contains("transport")) << transport;
            else
                EXPECT_EQ(outbound["transport"], expected) << transport;
        }
    }
    Node empty = fullNode(NodeProtocol::trojan);
    empty.path.clear();
    // An empty path is written as it is and not replaced by a slash.
    EXPECT_EQ(empty.outbound()["transport"]["path"], "");
}

TEST(NodeOutbound, CustomJsonPassesThroughWithTagForced) {
    Node node = fullNode(NodeProtocol::custom);
    // Text that is not a JSON object, including two objects in a row, leaves nothing but the
    // forced tag. The resolved address is ignored as well, so no server key appears.
    for (const char* text : {"", "not json", "[1,2]", "42", "\"s\"", "null", "{", "{} {}"}) {
        node.customJSON = text;
        EXPECT_EQ(node.outbound(std::string("1.2.3.4")), (Json{{"tag", "proxy"}})) << text;
    }
    node.customJSON = std::string(10000, '[') + std::string(10000, ']');
    EXPECT_EQ(node.outbound(), (Json{{"tag", "proxy"}}));  // too deep: refused, no crash
    // Other keys are not checked or converted: the server_port "x" and the nested list come
    // through as they are. The tag "mine" is overwritten so that the route still finds the entry.
    node.customJSON = R"({"type":"wireguard","tag":"mine","server_port":"x","n":{"k":[1.5]}})";
    EXPECT_EQ(node.outbound(), Json::parse(R"({"type":"wireguard","tag":"proxy",
                                              "server_port":"x","n":{"k":[1.5]}})"));
}

TEST(NodeConfiguration, FiveKeysAroundTheOutbound) {
    Node node = fullNode(NodeProtocol::vmess);
    Json document = node.configuration(1, std::string("192.0.2.1"));
    ASSERT_EQ(document.size(), 5u);
    EXPECT_EQ(document["log"], (Json{{"level", "warn"}}));
    ASSERT_EQ(document["dns"].size(), 2u);
    // This names the tag of the single server below, so the two must change together.
    EXPECT_EQ(document["dns"]["final"], "bootstrap");
    ASSERT_EQ(document["dns"]["servers"].size(), 1u);
    const Json& server = document["dns"]["servers"][0];
    ASSERT_EQ(server.size(), 3u);
    EXPECT_EQ(server["type"], "https");
    EXPECT_EQ(server["tag"], "bootstrap");
    // The DNS server has to be a numeric address, because looking up a name would need the very
    // resolver being set up. The pattern checks the form, not that each part stays within 255.
    EXPECT_TRUE(std::regex_match(server["server"].get<std::string>(),
                                 std::regex(R"((\d{1,3}\.){3}\d{1,3})")));
    // The inbound listens on the loopback address, so other machines cannot reach it, and the
    // system proxy setting is left alone.
    EXPECT_EQ(document["inbounds"], Json::parse(R"([{"type":"mixed","tag":"mixed-in",
        "listen":"127.0.0.1","listen_port":1,"set_system_proxy":false}])"));
    EXPECT_TRUE(document["inbounds"][0]["listen_port"].is_number_integer());
    // The resolved address is handed on to the outbound, so the entry equals the one built
    // directly with the same argument.
    EXPECT_EQ(document["outbounds"], Json::array({node.outbound(std::string("192.0.2.1"))}));
    // Both values refer to tags elsewhere in the document: "bootstrap" is the DNS server and
    // "proxy" the outbound. Renaming one side alone would leave a reference without a target.
    EXPECT_EQ(document["route"],
              (Json{{"default_domain_resolver", "bootstrap"}, {"final", "proxy"}}));
    EXPECT_EQ(document.dump(), node.configuration(1, std::string("192.0.2.1")).dump());
}

TEST(NodeConfiguration, PortsAndDefaults) {
    Node node = fullNode(NodeProtocol::trojan);
    Json document = node.configuration();
    EXPECT_EQ(document["inbounds"][0]["listen_port"], NetworkDefaults::localProxyPort);
    EXPECT_EQ(document["outbounds"][0]["server"], "h.example");
    EXPECT_EQ(document, node.configuration(NetworkDefaults::localProxyPort, std::nullopt));
    // The port is not checked or narrowed here: 0, -5, 70000 and the largest 64-bit value are
    // written as given. A caller that needs a usable port has to check the range before the call.
    for (std::int64_t port : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{70000},
                              std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_EQ(node.configuration(port, std::nullopt)["inbounds"][0]["listen_port"], port);
    }
    // Even when custom text yields no server at all, configuration does not throw; the list still
    // holds one entry with the tag.
    Node custom = fullNode(NodeProtocol::custom);
    custom.customJSON = "[]";
    EXPECT_EQ(custom.configuration()["outbounds"], Json::parse(R"([{"tag":"proxy"}])"));
}

}  // namespace
