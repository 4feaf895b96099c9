/*
 * Turns a gateway's server record into a validated Node. Node::server reads a flat record,
 * Node::serverV7 one with nested sections; both only fill a RecordValues, and nodeFrom then
 * applies the rules the formats share. A new field therefore needs reading in each format that has
 * it and one assignment in nodeFrom. A record that is no object ends in DecodingError, an unknown
 * protocol in ClientError.
 */
#include <algorithm>
#include <string>

#include "model/client_error.h"
#include "model/decimal_integer.h"
#include "model/decoding_error.h"
#include "model/node.h"
#include "model/string_value.h"
#include "platform/text/unicode.h"

namespace {

using Json = nlohmann::json;
namespace text = platform::text;

// What a gateway record says about a line, once the format's own spelling is read away.
struct RecordValues {
    std::string id, name, host, password, uuid, sni, countryCode;
    NodeProtocol kind = NodeProtocol::trojan;
    std::int64_t port = 443;
    std::string method;  // already trimmed, lower-cased and defaulted
    // No value means the record gave no usable flag and nodeFrom decides; false is an explicit
    // off.
    std::optional<bool> tls;
    // Kept apart from the public key because serverV7 sets it even when the reality section holds
    // no key.
    bool mentionsReality = false;
    std::string flow, realityPublicKey, realityShortID, alpn, obfsPassword;
    std::string transport, path, transportHost, serviceName;
    std::optional<std::int64_t> sortOrder;
};

void requireObject(const Json& record) {
    if (!record.is_object()) throw DecodingError("server record: expected a JSON object");
}

NodeProtocol protocolFor(const std::string& name) {
    // A record that names no protocol counts as trojan. Matching is exact, so callers lower-case
    // the name first.
    if (name.empty() || name == "trojan") return NodeProtocol::trojan;
    if (name == "shadowsocks" || name == "ss") return NodeProtocol::shadowsocks;
    if (name == "vless") return NodeProtocol::vless;
    if (name == "vmess") return NodeProtocol::vmess;
    if (name == "hysteria2" || name == "hy2") return NodeProtocol::hysteria2;
    throw ClientError("暂不支持服务器协议「" + name + "」");
}

std::int64_t portOf(const Json& record, const char* key) {
    if (!record.contains(key)) return 443;
    // Only an absent port means 443. One that is present but unreadable becomes 0, so "8443" gives
    // 8443 and "84x" gives 0.
    return parseDecimalInteger(string(record, key)).value_or(0);
}

std::optional<bool> flagOf(const Json& object, const char* key) {
    auto it = object.find(key);
    // Only a JSON boolean counts: the text "true" or the number 1 is treated like a missing flag.
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::string methodOf(const std::string& given, const char* fallback) {
    std::string method = text::lower(text::trim(given));
    return method.empty() ? fallback : method;
}

const Json& nested(const Json& object, const char* key) {
    // Static, because a reference to it is returned. In the other case the reference points into
    // the object passed in, which must outlive it.
    static const Json empty = Json::object();
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
}

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
    for (const auto& t : texts)
        if (!t.empty()) return t;
    return {};
}

std::string joinedALPN(const Json& tls) {
    auto it = tls.find("alpn");
    // The emptiness test also guards front() below. ["h2", "http/1.1"] gives "h2,http/1.1"; an
    // empty or mixed array is not joined and goes to string() instead.
    if (it != tls.end() && it->is_array() && !it->empty() &&
        std::all_of(it->begin(), it->end(), [](const Json& e) { return e.is_string(); })) {
        std::string joined = it->front().get<std::string>();
        for (std::size_t i = 1; i < it->size(); ++i)
            joined += "," + (*it)[i].get<std::string>();
        return joined;
    }
    return string(tls, "alpn");
}

Node nodeFrom(RecordValues v) {
    // Only these three kinds keep the password as a password; for the others it is at most a
    // substitute for the UUID.
    bool passwordLine = v.kind == NodeProtocol::trojan || v.kind == NodeProtocol::shadowsocks ||
                        v.kind == NodeProtocol::hysteria2;
    bool uuidLine = v.kind == NodeProtocol::vless || v.kind == NodeProtocol::vmess;
    Node node({.id = "server-" + v.id,
               .name = v.name.empty() ? v.host : v.name,
               .host = v.host,
               .port = v.port,
               .password = passwordLine ? v.password : std::string(),
               .sni = v.sni,
               .manual = false,
               .kind = v.kind,
               .countryCode = v.countryCode});
    // Some records may carry the UUID in the password field, and node.password was left empty for
    // these kinds, so it is picked up here.
    if (uuidLine) node.uuid = v.uuid.empty() ? v.password : v.uuid;

    // The order sets the precedence: shadowsocks has TLS off even if the record says on, then an
    // explicit flag wins, and only vless and vmess infer it. Without a flag, SNI or reality, vless
    // on port 443 gets TLS and on 8443 does not. Trojan and hysteria2 without a flag keep the
    // value Node was constructed with.
    if (v.kind == NodeProtocol::shadowsocks) {
        node.method = v.method;
        node.tlsEnabled = false;
    } else if (v.tls) {
        node.tlsEnabled = *v.tls;
    } else if (uuidLine) {
        node.tlsEnabled = !node.sni.empty() || v.mentionsReality || node.port == 443;
    }

    node.flow = std::move(v.flow);
    node.realityPublicKey = std::move(v.realityPublicKey);
    node.realityShortID = std::move(v.realityShortID);
    node.alpn = std::move(v.alpn);
    node.obfsPassword = std::move(v.obfsPassword);
    // An empty transport or path leaves the value Node was constructed with instead of blanking
    // it.
    if (!v.transport.empty()) node.transport = text::lower(v.transport);
    if (!v.path.empty()) node.path = std::move(v.path);
    node.transportHost = std::move(v.transportHost);
    node.serviceName = std::move(v.serviceName);
    node.sortOrder = v.sortOrder;

    // Runs last, so that it judges the node with every field filled in.
    node.validate();
    return node;
}

}  // namespace

Node Node::server(const nlohmann::json& record) {
    requireObject(record);
    RecordValues v;
    v.host = text::trim(string(record, "remoteAddr"));
    std::string protocol = string(record, "protocol");
    // The fallback tests the untrimmed text: a protocol of only spaces does not reach route_type,
    // but trims to nothing and becomes trojan.
    if (protocol.empty()) protocol = string(record, "route_type");
    v.kind = protocolFor(text::lower(text::trim(protocol)));
    v.port = portOf(record, "remotePort");
    v.name = string(record, "servernameCN");
    v.password = string(record, "password");
    v.id = string(record, "id");
    v.sni = string(record, "sni");
    v.countryCode = string(record, "countryCode");
    v.uuid = string(record, "uuid");
    // The default cipher differs by format: serverV7 passes another one for a record without a
    // method.
    v.method = methodOf(string(record, "method"), "aes-256-gcm");
    v.tls = flagOf(record, "tls");
    v.realityPublicKey = string(record, "realityPublicKey");
    v.mentionsReality = !v.realityPublicKey.empty();
    v.realityShortID = string(record, "realityShortID");
    v.flow = string(record, "flow");
    v.alpn = string(record, "alpn");
    v.obfsPassword = string(record, "obfsPassword");
    v.transport = string(record, "transport");
    v.path = string(record, "path");
    v.transportHost = string(record, "transportHost");
    v.serviceName = string(record, "serviceName");
    return nodeFrom(std::move(v));
}

Node Node::serverV7(const nlohmann::json& record) {
    requireObject(record);
    RecordValues v;
    // Unlike in server, host and protocol are not trimmed here, so "trojan " with a trailing space
    // matches no protocol and throws.
    v.host = string(record, "host");
    v.kind = protocolFor(text::lower(string(record, "protocol")));
    v.port = portOf(record, "port");
    // A section that is missing or no object reads as an empty one, so its fields are handled like
    // absent ones.
    const Json& auth = nested(record, "auth");
    const Json& tls = nested(record, "tls");
    const Json& obfs = nested(record, "obfs");
    const Json& transport = nested(record, "transport");

    v.name = firstNonEmpty({string(record, "name_cn"), string(record, "name_en")});
    v.password = string(auth, "password");
    v.id = string(record, "id");
    v.sni = string(tls, "sni");
    v.countryCode = string(record, "country");
    v.uuid = string(auth, "uuid");
    v.method = methodOf(string(auth, "method"), "2022-blake3-aes-128-gcm");
    v.tls = flagOf(tls, "enabled");
    // The key's presence is enough, even with null as its value; nested() then yields no key or
    // short ID.
    v.mentionsReality = tls.contains("reality");
    const Json& reality = nested(tls, "reality");
    v.realityPublicKey = string(reality, "public_key");
    v.realityShortID = string(reality, "short_id");
    v.flow = string(auth, "flow");
    v.alpn = joinedALPN(tls);
    v.obfsPassword = string(obfs, "password");
    v.transport = string(transport, "type");
    v.path = string(transport, "path");
    v.transportHost = string(transport, "host");
    v.serviceName = string(transport, "service_name");
    // Unlike a port, an unreadable order becomes no value, not 0, so it cannot pass for a real
    // position.
    v.sortOrder = parseDecimalInteger(string(record, "order"));
    return nodeFrom(std::move(v));
}
