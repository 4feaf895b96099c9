#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "model/network_defaults.h"

// Rules about the loopback port of the client's proxy core, shared by the client (building
// commands) and the helper (parsing them, judging existing settings).
namespace LocalProxy {

inline constexpr std::int64_t port = NetworkDefaults::localProxyPort;

struct PortRange {
    std::int64_t lower;
    std::int64_t upper;
    constexpr bool contains(std::int64_t value) const { return value >= lower && value <= upper; }
};
// The ports a client may ask for, both ends included.
inline constexpr PortRange ports{8303, 8312};

// Every port that counts as ours when existing settings are judged: `ports` plus 54392, which
// can never be requested.
const std::set<std::int64_t>& ownedPorts();

// Whether proxy settings name the client's core: host "127.0.0.1" and, in decimal, a port of
// ownedPorts(). The texts are those of the settings' values; whether the proxy is enabled plays
// no part.
bool pointsAtLocalCore(std::string_view host, std::string_view portText);

// "enable:" and the port in plain decimal, without a range check.
std::string enableAction(std::int64_t requested);

// The port an enable command asks for: "enable" gives `port`; "enable:<n>" gives n when it is
// written in canonical decimal and lies in `ports`. Anything else gives none.
std::optional<std::int64_t> enablePort(std::string_view command);

}  // namespace LocalProxy
