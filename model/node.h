#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/network_defaults.h"

// The ten kinds of proxy server line. Carried in JSON as its raw text.
class NodeProtocol {
  public:
    enum Case : std::uint8_t {
        trojan,
        shadowsocks,
        vless,
        vmess,
        hysteria2,
        tuic,
        anytls,
        socks,
        http,
        custom,
    };

    constexpr NodeProtocol(Case value) noexcept : value_(value) {}  // NOLINT: implicit by design

    // Exact, case-sensitive match of a raw text; anything else gives no value.
    static std::optional<NodeProtocol> fromRawValue(std::string_view raw) noexcept;
    static const std::array<NodeProtocol, 10>& allCases() noexcept;

    std::string_view rawValue() const noexcept;
    std::string_view id() const noexcept { return rawValue(); }
    std::string_view label() const noexcept;
    bool needsUUID() const noexcept;
    bool needsPassword() const noexcept;
    bool requiresTLS() const noexcept;
    bool offersTLS() const noexcept;
    bool offersTransport() const noexcept;

    constexpr operator Case() const noexcept { return value_; }  // NOLINT: lets `switch` work

  private:
    Case value_;
};

// Hashes as its raw text does.
template <>
struct std::hash<NodeProtocol> {
    std::size_t operator()(NodeProtocol protocol) const noexcept {
        return std::hash<std::string_view>{}(protocol.rawValue());
    }
};

// One proxy server line. A value: copied on assignment; `id` is its identity in lists.
struct Node {
    // Parameters of the construction operation, in its order. Use designated initialisers:
    // Node({.name = "n", .host = "h", .password = "p"}). No `id` means a fresh UUID. The
    // explicit `= {}` lets members be left out under -Wmissing-field-initializers.
    struct Init {
        std::optional<std::string> id = {};
        std::string name = {};
        std::string host = {};
        std::int64_t port = 443;
        std::string password = {};
        std::string sni = {};
        bool manual = true;
        NodeProtocol kind = NodeProtocol::trojan;
        std::string countryCode = {};
    };

    explicit Node(Init init);

    std::string id;
    std::string name;
    std::string host;
    std::int64_t port = 443;
    std::string password;
    std::string sni;
    bool manual = true;
    NodeProtocol kind = NodeProtocol::trojan;
    std::string uuid;
    std::string username;
    std::string method = "aes-128-gcm";
    bool tlsEnabled = true;
    std::string transport = "tcp";
    std::string path = "/";
    std::string transportHost;
    std::string serviceName;
    std::string flow;
    std::string realityPublicKey;
    std::string realityShortID;
    std::string alpn;
    std::string congestionControl = "cubic";
    std::string obfsPassword;
    std::string customJSON;
    std::string countryCode;
    std::optional<std::int64_t> sortOrder;

    // Trimmed, fully upper-cased; kept only when exactly two letters A-Z, else "". Never fails.
    static std::string normalizeCountryCode(std::string_view text);

    // All 25 fields equal; texts compared by canonical equivalence.
    bool operator==(const Node& other) const;

    // JSON object form: 24 keys, plus "sortOrder" when it has a value.
    nlohmann::json encode() const;
    // Throws a decoding error (never a half-filled node) for a missing "name", a wrong value
    // type or an unknown "kind".
    static Node decode(const nlohmann::json& object);
    // The same, moving the texts out of `object` rather than copying them.
    static Node decode(nlohmann::json&& object);

    // Throws ClientError with the message of the first failed check.
    void validate() const;

    // Gateway server records, older and V7 formats; the result is validated.
    static Node server(const nlohmann::json& record);
    static Node serverV7(const nlohmann::json& record);

    // Proxy-core outbound object tagged "proxy". Pure; never fails.
    nlohmann::json outbound() const { return outbound(std::nullopt); }
    nlohmann::json outbound(const std::optional<std::string>& resolvedAddress) const;

    // Whole proxy-core configuration document. Pure; never fails.
    nlohmann::json configuration() const {
        return configuration(NetworkDefaults::localProxyPort, std::nullopt);
    }
    nlohmann::json configuration(std::int64_t listenPort,
                                 const std::optional<std::string>& resolvedAddress) const;

    // Lets the proxy core judge configuration(); blocks until the core ends.
    void validateCore() const;
};
