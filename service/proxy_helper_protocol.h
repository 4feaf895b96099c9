#pragma once

#include <functional>
#include <optional>
#include <string>

// The helper's request interface, published to clients as "MarrowlinkProxyHelperProtocol" with
// the one operation "request:withReply:".
class ProxyHelperProtocol {
  public:
    static constexpr const char* interfaceName = "MarrowlinkProxyHelperProtocol";
    static constexpr const char* requestSelector = "request:withReply:";

    // No value for success, otherwise the error's message.
    using Reply = std::function<void(std::optional<std::string> error)>;

    virtual ~ProxyHelperProtocol() = default;

    // Returns at once. `reply` is called exactly once, later, possibly from another thread.
    virtual void request(std::string command, Reply reply) = 0;
};
