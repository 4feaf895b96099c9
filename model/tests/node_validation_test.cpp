/*
 * Runs validate() over tables of broken nodes and compares the exact message of the first failure.
 * Each row starts from a node that passes, changes it and names the expected message, so the cause
 * of a failure is known. Rows that break several fields at once pin the order of the checks: the
 * name first, then the address, then the password, then the method or UUID. Custom lines leave
 * this path after the name and are judged by their JSON alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/client_error.h"
#include "model/node.h"

namespace {

// The messages are compared in full, so a change of wording or punctuation in the model has to be
// made here too.
const std::string kName = "请填写线路名称";
const std::string kCustomObject = "请填写有效的单个 outbound JSON 对象，包含 type 字段";
const std::string kCustomGroup = "请填写实际服务器的 outbound，暂不支持组合出站组";
const std::string kAddress = "请填写有效服务器地址与端口（1–65535）";
const std::string kPassword = "请填写服务器密码";
const std::string kMethod = "请选择 Shadowsocks 加密方式";
const std::string kUUID = "请填写有效的 UUID";
const std::string kRealityTLS = "Reality 需要启用 TLS";
const std::string kShortID = "Reality Short ID 需为不超过 16 位的偶数位十六进制字符串";
const std::string kValid;

// The third group starts with 1, so validation has to accept UUIDs other than the random version 4
// that new nodes get as ids.
const std::string kGoodUUID = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

// The message validate() fails with, or "" when it passes.
std::string outcome(const Node& node) {
    // Only ClientError is turned into a message. Any other exception leaves this function and
    // fails the test instead of passing for a validation result.
    try {
        node.validate();
        return kValid;
    } catch (const ClientError& e) {
        return e.message();
    }
}

// A line of the given kind that passes every check, for a case to break one field of.
Node validNode(NodeProtocol kind) {
    Node node(
        {.name = "line", .host = "example.com", .port = 443, .password = "secret", .kind = kind});
    // Every kind gets the UUID, even those that do not use it, so a row for vless, vmess or tuic
    // can break it without further setup. Custom lines need a JSON object with a type besides.
    node.uuid = kGoodUUID;
    if (kind == NodeProtocol::custom) node.customJSON = R"({"type":"vless"})";
    return node;
}

// One row: the change is applied to a valid node of the given kind, and the message is what
// validation must then report.
struct Case {
    const char* what;
    NodeProtocol kind;
    std::function<void(Node&)> change;
    std::string message;
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // A new node per row keeps the rows independent, so they can be reordered or removed
        // freely.
        Node node = validNode(c.kind);
        c.change(node);
        // The copy is taken after the change and before validation. Comparing with it afterwards
        // shows that validation only inspects the node and does not tidy it, for instance by
        // trimming a name.
        Node before = node;
        EXPECT_EQ(outcome(node), c.message) << c.what;
        EXPECT_EQ(node, before) << c.what;
    }
}

}  // namespace

TEST(NodeValidation, EveryProtocolHasAValidForm) {
    // This loop picks up new protocols by itself. It also guards the other tables, whose rows
    // prove nothing if the starting node is already invalid.
    for (NodeProtocol kind : NodeProtocol::allCases())
        EXPECT_EQ(outcome(validNode(kind)), kValid) << kind.rawValue();
}

TEST(NodeValidation, NameComesFirst) {
    using P = NodeProtocol;
    // A name fails when nothing but white space is in it, and Unicode spaces such as U+3000,
    // U+2028 and U+0085 count. U+200B is not white space, so it passes as a name. The row with
    // name, host and password all broken must report the name.
    run({
        {"spaces and line feed", P::trojan, [](Node& n) { n.name = "  \n"; }, kName},
        {"empty", P::vless, [](Node& n) { n.name = ""; }, kName},
        {"ideographic space and separators", P::socks,
         [](Node& n) { n.name = "\u3000\u2028\u0085\t"; }, kName},
        {"before every other failure", P::trojan,
         [](Node& n) { n.name = " ", n.host = "", n.password = ""; }, kName},
        {"custom too", P::custom, [](Node& n) { n.name = "\r\n", n.customJSON = ""; }, kName},
        {"zero-width space is a name", P::trojan, [](Node& n) { n.name = "\u200B"; }, kValid},
        {"untrimmed name is kept", P::trojan, [](Node& n) { n.name = " a "; }, kValid},
    });
}

TEST(NodeValidation, CustomLines) {
    using P = NodeProtocol;
    // The text is captured by value because the returned function runs later, when the parameter
    // of this helper is gone. The helpers in the tests below do the same.
    auto json = [](std::string text) { return [text](Node& n) { n.customJSON = text; }; };
    // The text must be exactly one JSON object, so a one-element array and trailing characters
    // fail. Well-formed input can fail too: 100000 nested arrays are too deep, and 1e400 exceeds
    // the range of a double, which ends near 1.8e308. The type may be a number or Boolean but not
    // null, empty text or an object. The two group types are matched exactly, so "Selector" and "
    // selector" pass.
    run({
        {"ignores address and credentials", P::custom,
         [](Node& n) { n.host = "", n.port = 0, n.password = "", n.uuid = "x"; }, kValid},
        {"array of one object", P::custom, json(R"([{"type":"vless"}])"), kCustomObject},
        {"empty text", P::custom, json(""), kCustomObject},
        {"not JSON", P::custom, json("{type: vless}"), kCustomObject},
        {"bare string", P::custom, json(R"("vless")"), kCustomObject},
        {"trailing garbage", P::custom, json(R"({"type":"vless"} x)"), kCustomObject},
        {"no type", P::custom, json(R"({"server":"h"})"), kCustomObject},
        {"empty type", P::custom, json(R"({"type":""})"), kCustomObject},
        {"null type", P::custom, json(R"({"type":null})"), kCustomObject},
        {"object type", P::custom, json(R"({"type":{"a":1}})"), kCustomObject},
        {"invalid UTF-8", P::custom, json("{\"type\":\"\xFF\"}"), kCustomObject},
        {"nested too deeply", P::custom,
         json("{\"type\":\"vless\",\"a\":" + std::string(100000, '[') + std::string(100000, ']') +
              "}"),
         kCustomObject},
        {"number overflow", P::custom, json(R"({"type":"vless","x":1e400})"), kCustomObject},
        {"selector", P::custom, json(R"({"type":"selector"})"), kCustomGroup},
        {"urltest", P::custom, json(R"({"type":"urltest"})"), kCustomGroup},
        {"capital Selector", P::custom, json(R"({"type":"Selector"})"), kValid},
        {"padded selector", P::custom, json(R"({"type":" selector"})"), kValid},
        {"numeric type", P::custom, json(R"({"type":5})"), kValid},
        {"Boolean type", P::custom, json(R"({"type":false})"), kValid},
    });
}

TEST(NodeValidation, AddressAndPort) {
    using P = NodeProtocol;
    auto host = [](std::string text) { return [text](Node& n) { n.host = text; }; };
    // The port is a 64-bit number, so large values arrive whole. Cut to 16 bits, 65536 would turn
    // into 0.
    auto port = [](std::int64_t value) { return [value](Node& n) { n.port = value; }; };
    // White space or a slash anywhere in the host is refused rather than removed, even a single
    // trailing space. An IPv6 address passes without brackets. Both ends of the port range are
    // included: 1 and 65535 pass, 0 and 65536 fail.
    run({
        {"empty host", P::trojan, host(""), kAddress},
        {"trailing space", P::trojan, host("example.com "), kAddress},
        {"inner tab", P::socks, host("a\tb"), kAddress},
        {"no-break space", P::http, host("a\u00A0b"), kAddress},
        {"line separator", P::vless, host("a\u2028"), kAddress},
        {"CR LF", P::trojan, host("a\r\nb"), kAddress},
        {"slash", P::trojan, host("example.com/x"), kAddress},
        {"zero-width space is no white space", P::trojan, host("a\u200Bb"), kValid},
        {"IPv6 literal", P::trojan, host("::1"), kValid},
        {"port 0", P::trojan, port(0), kAddress},
        {"port 65536", P::trojan, port(65536), kAddress},
        {"negative port", P::trojan, port(-443), kAddress},
        {"huge port", P::trojan, port(INT64_MAX), kAddress},
        {"port 1", P::trojan, port(1), kValid},
        {"port 65535", P::trojan, port(65535), kValid},
        {"address before password", P::trojan, [](Node& n) { n.port = 0, n.password = ""; },
         kAddress},
    });
}

TEST(NodeValidation, Credentials) {
    using P = NodeProtocol;
    auto uuid = [](std::string text) { return [text](Node& n) { n.uuid = text; }; };
    // A password is only tested for being empty, so a single space is enough. Where a kind needs a
    // password and something else, the password is reported first. A UUID must have groups of 8,
    // 4, 4, 4 and 12 ASCII hex digits in either case. The row with misplaced hyphens has the right
    // length of 36 and four hyphens, but its groups start with 9 and 3 digits.
    run({
        {"socks without credentials", P::socks, [](Node& n) { n.password = "", n.uuid = ""; },
         kValid},
        {"http without credentials", P::http, [](Node& n) { n.password = "", n.uuid = ""; },
         kValid},
        {"trojan without password", P::trojan, [](Node& n) { n.password = ""; }, kPassword},
        {"hysteria2 without password", P::hysteria2, [](Node& n) { n.password = ""; }, kPassword},
        {"anytls without password", P::anytls, [](Node& n) { n.password = ""; }, kPassword},
        {"a single space is a password", P::trojan, [](Node& n) { n.password = " "; }, kValid},
        {"shadowsocks with any method", P::shadowsocks, [](Node& n) { n.method = "whatever"; },
         kValid},
        {"shadowsocks without method", P::shadowsocks, [](Node& n) { n.method = ""; }, kMethod},
        {"password before method", P::shadowsocks, [](Node& n) { n.password = "", n.method = ""; },
         kPassword},
        {"vless needs no password", P::vless, [](Node& n) { n.password = ""; }, kValid},
        {"tuic password before UUID", P::tuic, [](Node& n) { n.password = "", n.uuid = "x"; },
         kPassword},
        {"tuic UUID without hyphens", P::tuic, uuid("6BA7B8109DAD11D180B400C04FD430C8"), kUUID},
        {"tuic lower-case UUID", P::tuic, uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), kValid},
        {"vmess empty UUID", P::vmess, uuid(""), kUUID},
        {"braces", P::vless, uuid("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"), kUUID},
        {"trailing space", P::vless, uuid(kGoodUUID + " "), kUUID},
        {"non-hex digit", P::vless, uuid("6BA7B810-9DAD-11D1-80B4-00C04FD430CG"), kUUID},
        {"hyphens misplaced", P::vless, uuid("6BA7B8109-DAD-11D1-80B4-00C04FD430C8"), kUUID},
        {"full-width digits", P::vless, uuid("\uFF16BA7B810-9DAD-11D1-80B4-00C04FD430C8"), kUUID},
        {"trojan ignores UUID", P::trojan, uuid("nonsense"), kValid},
    });
}

TEST(NodeValidation, Reality) {
    using P = NodeProtocol;
    // TLS is on unless a row turns it off, so most rows reach the short ID check, which comes
    // after the TLS check.
    auto reality = [](std::string shortID, bool tls = true) {
        return [shortID, tls](Node& n) {
            n.realityPublicKey = "key", n.realityShortID = shortID, n.tlsEnabled = tls;
        };
    };
    // These checks apply to vless once a public key is set; without one, even "xyz" with TLS off
    // passes. The short ID may be empty or have an even number of hex digits up to 16, so 3 is odd
    // and 18 is too long. Unlike in a UUID, full-width digits count here: the four-character row
    // reads 0Af9 and passes, while a full-width g does not.
    run({
        {"TLS off", P::vless, reality("", false), kRealityTLS},
        {"TLS off before bad short ID", P::vless, reality("xyz", false), kRealityTLS},
        {"empty short ID", P::vless, reality(""), kValid},
        {"2 digits", P::vless, reality("0a"), kValid},
        {"16 digits", P::vless, reality("0123456789abcDEF"), kValid},
        {"full-width digits", P::vless, reality("\uFF10\uFF21\uFF46\uFF19"), kValid},
        {"3 digits", P::vless, reality("abc"), kShortID},
        {"18 digits", P::vless, reality("0123456789abcdef01"), kShortID},
        {"one non-digit", P::vless, reality("0g"), kShortID},
        {"full-width g", P::vless, reality("0\uFF47"), kShortID},
        {"digit with combining mark", P::vless, reality("0a\u0301"), kShortID},
        {"invalid UTF-8", P::vless, reality("0\xFF"), kShortID},
        {"no public key: short ID ignored", P::vless,
         [](Node& n) { n.realityShortID = "xyz", n.tlsEnabled = false; }, kValid},
        {"vmess ignores REALITY", P::vmess, reality("xyz", false), kValid},
    });
}
