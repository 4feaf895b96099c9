/*
 * Builds and parses enable commands, and tests whether a host and port name the local proxy. Both
 * parsers demand that the number use up the whole text; enablePort() also refuses other spellings
 * and ports outside `ports`.
 */
#include "proxy/local_proxy.h"

#include <charconv>

namespace LocalProxy {

const std::set<std::int64_t>& ownedPorts() {
    // Built once, even if several threads make the first call together.
    static const std::set<std::int64_t> owned = [] {
        std::set<std::int64_t> s;
        for (std::int64_t p = ports.lower; p <= ports.upper; ++p)
            s.insert(p);
        s.insert(54392);
        return s;
    }();
    return owned;
}

bool pointsAtLocalCore(std::string_view host, std::string_view portText) {
    if (host != "127.0.0.1" || portText.empty()) return false;
    std::int64_t value = -1;
    const char* last = portText.data() + portText.size();
    auto [end, ec] = std::from_chars(portText.data(), last, value);
    // "8303 " fails because parsing stops before the end; "08303" passes here, though enablePort()
    // refuses it.
    return ec == std::errc() && end == last && ownedPorts().contains(value);
}

std::string enableAction(std::int64_t requested) {
    return "enable:" + std::to_string(requested);
}

std::optional<std::int64_t> enablePort(std::string_view command) {
    if (command == "enable") return port;
    constexpr std::string_view prefix = "enable:";
    if (!command.starts_with(prefix)) return std::nullopt;
    std::string_view text = command.substr(prefix.size());
    // from_chars takes no "+", so "+8303" fails here as the round-trip test would reject it.
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Only the canonical spelling counts: no leading zeros, no "-0".
    if (std::to_string(value) != text) return std::nullopt;
    // "enable:8312" gives 8312, while "enable:8313" gives none.
    if (!ports.contains(value)) return std::nullopt;
    return value;
}

}  // namespace LocalProxy
