#pragma once

#include <map>
#include <system_error>
#include <vector>

#include "platform/proc/proc.h"

namespace platform::proc::testing {

// Listeners set by the test, per port; `broken` makes every question fail as the kernel's can.
class FakeLoopbackListeners final : public LoopbackListeners {
  public:
    std::map<std::uint16_t, std::vector<TcpListener>> ports;
    bool broken = false;

    void listen(std::uint16_t port, uid_t uid, std::uint32_t queued = 0,
                std::uint32_t backlog = 128) {
        ports[port].push_back({uid, queued, backlog});
    }

    std::vector<TcpListener> at(std::uint16_t port) const override {
        if (broken) throw std::system_error(EPROTONOSUPPORT, std::generic_category(), "sock_diag");
        auto found = ports.find(port);
        return found == ports.end() ? std::vector<TcpListener>{} : found->second;
    }
};

}  // namespace platform::proc::testing
