// The session monitor: restores the system proxy by itself when its owner is lost.

#include <chrono>

#include "platform/proc/proc.h"
#include "proxy/local_proxy.h"
#include "service/helper.h"

void Helper::startMonitoring() {
    if (monitor_) return;  // one monitor for the life of the helper
    queue_.async([this] { recoverAtStartup(); });
    using std::chrono::seconds;
    monitor_ = std::make_unique<platform::dispatch::TimerSource>(queue_, seconds(1), seconds(1),
                                                                 [this] { monitorTick(); });
}

void Helper::recoverAtStartup() {
    session_.recovering = preferences_->needsRecovery();
    publishState();  // always, so a running helper's state is never missing
    if (!session_.recovering) return;
    try {
        preferences_->restore();
        session_.recovering = false;
    } catch (...) {
        // Dropped: `recovering` stays true and the ticks retry.
    }
    publishState();
}

void Helper::monitorTick() {
    publishState();  // retries a publication that failed; nothing when it is current
    if (!session_.recovering && !ownerLost()) return;
    try {
        restoreAndClear();
    } catch (...) {
        // Dropped: the restore stays owed and the next tick tries again.
    }
}

// Tested in order, stopping at the first that holds; with no owner, no system call is made.
bool Helper::ownerLost() const {
    if (!session_.ownerPID || !session_.ownerUID) return false;
    if (!platform::proc::processAlive(*session_.ownerPID)) return true;
    if (!trusted(*session_.ownerPID, *session_.ownerUID)) return true;
    return !coreReady_(session_.activePort.value_or(LocalProxy::port));
}

bool Helper::localPortReady(std::int64_t port) {
    return platform::proc::loopbackPortReady(port);
}
