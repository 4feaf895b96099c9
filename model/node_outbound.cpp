/*
 * Builds the JSON outbound object that the core reads for a node, tagged "proxy" whatever the
 * kind. A custom node's own JSON text is taken over with just the tag replaced. For the other
 * kinds Node::outbound writes the shared keys, the switch adds those of the protocol and sets two
 * flags, and the flags decide at the end whether a tls and a transport object are attached. Bad
 * fields are not reported here; Node::validate does that.
 */
#include <string_view>

#include "model/node.h"
#include "platform/text/json.h"

namespace {

using Json = nlohmann::json;

// Comma-separated protocols; pieces trimmed of spaces and tabs only, empty ones dropped.
Json alpnList(std::string_view text) {
    Json list = Json::array();
    while (true) {
        // Without a further comma find gives npos, which min turns into the text's size, so the
        // last piece runs to the end. For "h2, http/1.1" the first comma is at 2, and the rest, "
        // http/1.1", is trimmed to "http/1.1".
        auto comma = std::min(text.find(','), text.size());
        std::string_view piece = text.substr(0, comma);
        auto first = piece.find_first_not_of(" \t");
        if (first != std::string_view::npos) {
            auto last = piece.find_last_not_of(" \t");
            list.push_back(std::string(piece.substr(first, last - first + 1)));
        }
        if (comma == text.size()) break;
        // The break above guarantees comma < size, so this removes at most the whole text. After a
        // trailing comma the text is empty and the next round ends the loop.
        text.remove_prefix(comma + 1);
    }
    return list;
}

// The server name falls back to the node's host, not to the resolved address, so a connection made
// to an IP still names the original host in the TLS handshake.
Json tlsObject(const Node& node) {
    Json tls = {
        {"enabled", true},
        {"server_name", node.sni.empty() ? node.host : node.sni},
        {"insecure", false},
        {"min_version", "1.2"},
    };
    if (Json alpn = alpnList(node.alpn); !alpn.empty()) tls["alpn"] = std::move(alpn);
    // A public key is what switches REALITY on, and for VLESS only. An empty short ID is still
    // written. The uTLS block goes along because the core's REALITY client depends on it.
    if (node.kind == NodeProtocol::vless && !node.realityPublicKey.empty()) {
        tls["reality"] = {{"enabled", true},
                          {"public_key", node.realityPublicKey},
                          {"short_id", node.realityShortID}};
        tls["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    }
    return tls;
}

// No value for "tcp" and any name the core's transports do not match exactly.
std::optional<Json> transportObject(const Node& node) {
    const std::string& kind = node.transport;
    Json transport = {{"type", kind}};
    // The HTTP host has a different shape in each transport: a header for ws, a list for http, a
    // plain string for httpupgrade. An empty host leaves the key out.
    if (kind == "ws") {
        transport["path"] = node.path;
        if (!node.transportHost.empty()) transport["headers"] = {{"Host", node.transportHost}};
    } else if (kind == "grpc") {
        transport["service_name"] = node.serviceName;
    } else if (kind == "http") {
        transport["path"] = node.path;
        if (!node.transportHost.empty()) transport["host"] = Json::array({node.transportHost});
    } else if (kind == "httpupgrade") {
        transport["path"] = node.path;
        if (!node.transportHost.empty()) transport["host"] = node.transportHost;
    } else {
        return std::nullopt;
    }
    return transport;
}

// Text that does not parse, or is no object, gives an object with nothing but the tag. The tag is
// set last so that it replaces one in the text: {"type":"ssh","tag":"a"} keeps its type and
// becomes "proxy".
Json customOutbound(const std::string& text) {
    Json outbound = Json::object();
    try {
        Json parsed = platform::parseJson(text);
        if (parsed.is_object()) outbound = std::move(parsed);
    } catch (const Json::exception&) {
    } catch (const platform::JsonError&) {
    }
    outbound["tag"] = "proxy";
    return outbound;
}

}  // namespace

// An empty resolved address counts as none, and custom nodes ignore it altogether.
nlohmann::json Node::outbound(const std::optional<std::string>& resolvedAddress) const {
    if (kind == NodeProtocol::custom) return customOutbound(customJSON);

    Json outbound = {
        {"type", kind.rawValue()},  // the core's type names are the raw texts
        {"tag", "proxy"},
        {"server", resolvedAddress && !resolvedAddress->empty() ? *resolvedAddress : host},
        {"server_port", port},
    };
    if (kind == NodeProtocol::trojan || kind == NodeProtocol::shadowsocks ||
        kind == NodeProtocol::hysteria2 || kind == NodeProtocol::tuic ||
        kind == NodeProtocol::anytls)
        outbound["password"] = password;
    if (kind == NodeProtocol::vless || kind == NodeProtocol::vmess || kind == NodeProtocol::tuic)
        outbound["uuid"] = uuid;

    bool withTls = false;
    bool withTransport = false;
    switch (kind) {
        case NodeProtocol::trojan:
            withTls = withTransport = true;
            break;
        case NodeProtocol::shadowsocks:
            outbound["method"] = method;
            break;
        case NodeProtocol::vless:
            if (!flow.empty()) outbound["flow"] = flow;
            // TLS follows the node's switch for VLESS and VMess, while Trojan, Hysteria 2, TUIC
            // and AnyTLS get it regardless of tlsEnabled.
            withTls = tlsEnabled;
            withTransport = true;
            break;
        case NodeProtocol::vmess:
            outbound["security"] = "auto";
            outbound["alter_id"] = 0;
            withTls = tlsEnabled;
            withTransport = true;
            break;
        case NodeProtocol::hysteria2:
            if (!obfsPassword.empty())
                outbound["obfs"] = {{"type", "salamander"}, {"password", obfsPassword}};
            withTls = true;
            break;
        case NodeProtocol::tuic:
            outbound["congestion_control"] = congestionControl;
            withTls = true;
            break;
        case NodeProtocol::anytls:
            withTls = true;
            break;
        case NodeProtocol::socks:
            outbound["version"] = "5";
            [[fallthrough]];
        case NodeProtocol::http:
            // Without a username neither credential is written, even if a password is set.
            if (!username.empty()) {
                outbound["username"] = username;
                outbound["password"] = password;
            }
            // SOCKS falls through to here, so the kind is tested again to keep a tls object out of
            // it even when tlsEnabled is true.
            withTls = kind == NodeProtocol::http && tlsEnabled;
            break;
        // Custom nodes have returned at the top; the case just keeps the switch complete.
        case NodeProtocol::custom:
            break;
    }
    if (withTls) outbound["tls"] = tlsObject(*this);
    if (withTransport)
        if (auto object = transportObject(*this)) outbound["transport"] = std::move(*object);
    return outbound;
}
