#include "model/node.h"

namespace {

// Cloudflare's public DNS-over-HTTPS resolver, as a literal address so that reaching it needs
// no name lookup of its own.
constexpr const char* kDnsOverHttpsResolver = "1.1.1.1";

}  // namespace

nlohmann::json Node::configuration(std::int64_t listenPort,
                                   const std::optional<std::string>& resolvedAddress) const {
    using Json = nlohmann::json;
    return {
        {"log", {{"level", "warn"}}},
        {"dns",
         {{"servers",
           Json::array(
               {{{"type", "https"}, {"tag", "bootstrap"}, {"server", kDnsOverHttpsResolver}}})},
          {"final", "bootstrap"}}},
        {"inbounds", Json::array({{{"type", "mixed"},
                                   {"tag", "mixed-in"},
                                   {"listen", "127.0.0.1"},
                                   {"listen_port", listenPort},
                                   {"set_system_proxy", false}}})},
        {"outbounds", Json::array({outbound(resolvedAddress)})},
        {"route", {{"default_domain_resolver", "bootstrap"}, {"final", "proxy"}}},
    };
}
