#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/netprefs/network_preferences.h"

// Test support: wraps real network preferences so that a test can make any operation fail, or
// run code (count steps, kill the process) just before it.
namespace platform::netprefs::testing {

enum class Operation {
    Open,
    Lock,
    Unlock,
    ServiceCount,
    Enabled,
    ServiceID,
    HasProxies,
    Configuration,
    SetConfiguration,
    Commit,
    Apply,
    Synchronize,
};

struct Faults {
    // Runs before every operation of every session.
    std::function<void(Operation)> before;
    // True makes the operation report failure without reaching the inner preferences (open
    // gives no session; lock, setProxiesConfiguration, commit and apply give false). Asked only
    // for those five.
    std::function<bool(Operation)> fails;
};

class FaultyNetworkPreferences final : public NetworkPreferences {
  public:
    FaultyNetworkPreferences(std::shared_ptr<NetworkPreferences> inner,
                             std::shared_ptr<Faults> faults);
    std::unique_ptr<Session> open(std::string_view name) override;
    InterruptedWrites removeInterruptedWrites() override;

  private:
    std::shared_ptr<NetworkPreferences> inner_;
    std::shared_ptr<Faults> faults_;
};

}  // namespace platform::netprefs::testing
