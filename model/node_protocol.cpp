/*
 * Keeps the fixed facts about each protocol in one constant table and answers questions about a
 * NodeProtocol from its row. The numeric value of the enum case is the row index, so a case that
 * is added or moved must change place in the enum and kTraits together, and be listed in allCases.
 * fromRawValue goes the opposite way, from text to protocol, by searching the rows.
 */
#include "model/node.h"

namespace {

// In the table each protocol that requires TLS also offers it; VLESS, VMess and HTTP offer it
// without requiring it.
struct ProtocolTraits {
    std::string_view raw;
    std::string_view label;
    bool needsUUID, needsPassword, requiresTLS, offersTLS, offersTransport;
};

// Indexed by NodeProtocol::Case, in declaration order.
constexpr std::array<ProtocolTraits, 10> kTraits = {{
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
}};

// The index is not checked, so the protocol must hold one of the ten cases.
const ProtocolTraits& traits(NodeProtocol protocol) {
    return kTraits[static_cast<std::size_t>(static_cast<NodeProtocol::Case>(protocol))];
}

}  // namespace

// The match is exact: "vless" is found, "VLESS" is a label and gives no value.
std::optional<NodeProtocol> NodeProtocol::fromRawValue(std::string_view raw) noexcept {
    for (NodeProtocol protocol : allCases())
        if (traits(protocol).raw == raw) return protocol;
    return std::nullopt;
}

const std::array<NodeProtocol, 10>& NodeProtocol::allCases() noexcept {
    // Static storage keeps the returned reference valid for the whole run.
    static constexpr std::array<NodeProtocol, 10> cases = {
        trojan, shadowsocks, vless, vmess, hysteria2, tuic, anytls, socks, http, custom,
    };
    return cases;
}

std::string_view NodeProtocol::rawValue() const noexcept {
    return traits(*this).raw;
}
std::string_view NodeProtocol::label() const noexcept {
    return traits(*this).label;
}
bool NodeProtocol::needsUUID() const noexcept {
    return traits(*this).needsUUID;
}
bool NodeProtocol::needsPassword() const noexcept {
    return traits(*this).needsPassword;
}
bool NodeProtocol::requiresTLS() const noexcept {
    return traits(*this).requiresTLS;
}
bool NodeProtocol::offersTLS() const noexcept {
    return traits(*this).offersTLS;
}
bool NodeProtocol::offersTransport() const noexcept {
    return traits(*this).offersTransport;
}
