/*
 * Wraps a set of network preferences and its sessions so that a shared pair of callbacks can watch
 * and fail their operations. A step first runs the before hook, then, for the operations that may
 * fail, asks fails, and reaches the wrapped object only when nothing failed. Opening wraps the
 * inner session in one that holds the same Faults, so callbacks changed later also act on sessions
 * already open.
 */
#include "platform/netprefs/testing/faulty_preferences.h"

namespace platform::netprefs::testing {
namespace {

class FaultySession final : public Session {
  public:
    FaultySession(std::unique_ptr<Session> inner, std::shared_ptr<Faults> faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}

    // The && matters: a failed step returns false without calling the inner lock, so nothing is
    // taken that would need releasing.
    bool lock() override { return !step(Operation::Lock, true) && inner_->lock(); }
    void unlock() override {
        step(Operation::Unlock);
        inner_->unlock();
    }
    // Passes straight through without a step, so the hooks do not see it.
    bool stored() const override { return inner_->stored(); }
    std::size_t serviceCount() const override {
        step(Operation::ServiceCount);
        return inner_->serviceCount();
    }
    bool enabled(std::size_t service) const override {
        step(Operation::Enabled);
        return inner_->enabled(service);
    }
    std::optional<std::string> serviceID(std::size_t service) const override {
        step(Operation::ServiceID);
        return inner_->serviceID(service);
    }
    bool hasProxies(std::size_t service) const override {
        step(Operation::HasProxies);
        return inner_->hasProxies(service);
    }
    std::optional<plist::Value> proxiesConfiguration(std::size_t service) const override {
        step(Operation::Configuration);
        return inner_->proxiesConfiguration(service);
    }
    // Reports the same operation as the copying getter, so a hook cannot tell the two apart.
    std::optional<plist::View> proxiesConfigurationView(std::size_t service) const override {
        step(Operation::Configuration);
        return inner_->proxiesConfigurationView(service);
    }
    bool setProxiesConfiguration(std::size_t service, plist::Value configuration) override {
        return !step(Operation::SetConfiguration, true) &&
               inner_->setProxiesConfiguration(service, std::move(configuration));
    }
    bool commit() override { return !step(Operation::Commit, true) && inner_->commit(); }
    bool apply() override { return !step(Operation::Apply, true) && inner_->apply(); }
    void synchronize() override {
        step(Operation::Synchronize);
        inner_->synchronize();
    }

  private:
    // Runs the hook; true when the operation is to fail.
    bool step(Operation op, bool canFail = false) const {
        // Runs before the failure is decided, so a hook sees operations that are then made to
        // fail, and may itself set fails for this one.
        if (faults_->before) faults_->before(op);
        return canFail && faults_->fails && faults_->fails(op);
    }

    std::unique_ptr<Session> inner_;
    std::shared_ptr<Faults> faults_;
};

}  // namespace

FaultyNetworkPreferences::FaultyNetworkPreferences(std::shared_ptr<NetworkPreferences> inner,
                                                   std::shared_ptr<Faults> faults)
    : inner_(std::move(inner)), faults_(std::move(faults)) {}

InterruptedWrites FaultyNetworkPreferences::removeInterruptedWrites() {
    return inner_->removeInterruptedWrites();
}

std::unique_ptr<Session> FaultyNetworkPreferences::open(std::string_view name) {
    if (faults_->before) faults_->before(Operation::Open);
    // A failure here leaves the inner preferences unopened; callers get the same null as when the
    // inner open gives none.
    if (faults_->fails && faults_->fails(Operation::Open)) return nullptr;
    auto session = inner_->open(name);
    if (!session) return nullptr;
    return std::make_unique<FaultySession>(std::move(session), faults_);
}

}  // namespace platform::netprefs::testing
