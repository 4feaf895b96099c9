// The session monitor: restores the system proxy by itself when its owner is lost.

#include <chrono>

#include "platform/proc/proc.h"
#include "proxy/local_proxy.h"
#include "service/helper.h"

namespace {
constexpr std::chrono::seconds kTickInterval{1};
}  // namespace

void Helper::startMonitoring() {
    // Made on the queue, which alone reads it afterwards; disarmed until the recovery, queued
    // next and so run before any request, finds something to watch.
    bool started = false;
    queue_.sync([&] {
        if (monitor_) return;  // one monitor for the life of the helper
        monitor_ = std::make_unique<platform::dispatch::TimerSource>(
            queue_, kTickInterval, kTickInterval, [this] { monitorTick(); });
        monitor_->disarm();
        started = true;
    });
    if (started) queue_.async([this] { recoverAtStartup(); });
}

void Helper::updateMonitor() {
    if (!monitor_) return;
    if (session_.ownerPID || session_.recovering)
        monitor_->arm(kTickInterval);
    else
        monitor_->disarm();
}

bool Helper::monitorArmed() {
    bool armed = false;
    queue_.sync([&] { armed = monitor_ && monitor_->armed(); });
    return armed;
}

void Helper::recoverAtStartup() {
    session_.recovering = preferences_->needsRecovery();
    publishState();  // always, so a running helper's state is never missing
    if (session_.recovering) {
        try {
            preferences_->restore();
            session_.recovering = false;
        } catch (...) {
            // Dropped: `recovering` stays true and the ticks retry.
        }
        publishState();
    }
    updateMonitor();
}

void Helper::monitorTick() {
    publishState();  // retries a publication that failed; nothing when it is current
    if (session_.recovering || ownerLost()) {
        try {
            restoreAndClear();
        } catch (...) {
            // Dropped: the restore stays owed and the next tick tries again.
        }
    }
    updateMonitor();
}

void Helper::finish() {
    queue_.sync([this] {
        if (session_.ownerPID || session_.recovering) {
            try {
                restoreAndClear();
            } catch (...) {
                // Dropped: the journal stays, and the next start restores from it.
            }
        }
        monitor_.reset();
    });
}

// Tested in order, stopping at the first that holds; with no owner, no system call is made.
bool Helper::ownerLost() const {
    if (!session_.ownerPID || !session_.ownerUID) return false;
    if (trustCheck_) {
        if (!platform::proc::processAlive(*session_.ownerPID)) return true;
        if (!trusted(*session_.ownerPID, *session_.ownerUID)) return true;
    } else {
        // The owner is held since it enabled: once it has exited it is refused here, whoever
        // has its pid by then, so this decision also answers whether it is alive.
        if (!owner_ || !trust_.trusted(*owner_)) return true;
    }
    return !coreReady_(session_.activePort.value_or(LocalProxy::port), *session_.ownerUID);
}

bool Helper::localPortReady(std::int64_t port, uid_t owner) {
    return platform::proc::ownedLoopbackPortReady(platform::proc::KernelLoopbackListeners{}, port,
                                                  owner);
}

Helper::CoreReady Helper::ownLoopbackProbe() {
    return [listeners = std::make_shared<platform::proc::KernelLoopbackListeners>()](
               std::int64_t port, uid_t owner) {
        return platform::proc::ownedLoopbackPortReady(*listeners, port, owner);
    };
}
