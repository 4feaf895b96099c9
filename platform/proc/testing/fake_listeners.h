#pragma once

#include <map>
#include <system_error>

#include "platform/proc/proc.h"

namespace platform::proc::testing {

// The listener of each port, as the test sets it; `broken` makes every question fail as the
// kernel's can.
class FakeLoopbackListeners final : public LoopbackListeners {
  public:
    std::map<std::uint16_t, TcpListener> ports;
    bool broken = false;

    void listen(std::uint16_t port, uid_t uid, std::uint32_t queued = 0,
                std::uint32_t backlog = 128) {
        ports[port] = {uid, queued, backlog};
    }

    std::optional<TcpListener> at(std::uint16_t port) const override {
        if (broken) throw std::system_error(EPROTONOSUPPORT, std::generic_category(), "sock_diag");
        auto found = ports.find(port);
        if (found == ports.end()) return std::nullopt;
        return found->second;
    }
};

}  // namespace platform::proc::testing
