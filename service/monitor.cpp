// The session monitor: restores the system proxy by itself when its owner is lost.

#include <chrono>

#include "platform/proc/proc.h"
#include "proxy/local_proxy.h"
#include "proxy/running_state.h"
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
    log(platform::log::ids::started, platform::log::Priority::info,
        session_.recovering ? "started; a restore of the system proxy is owed" : "started",
        {{"RESTORE_OWED", session_.recovering ? "yes" : "no"}});
    try {
        RunningState::publish(runningState_, RunningState::helperKey, RunningState::thisProcess());
    } catch (...) {
        // Readers then cannot tell whether the helper runs; the session's keys still follow.
    }
    // Its problems are told now and as the file changes, not only when a client is refused.
    if (!trustCheck_ && !closing_) {
        trust_.checkRequirement();
        watchRequirement();
    }
    publishState();  // always, so a running helper's state is never missing
    if (session_.recovering) {
        try {
            restoreAndClear(Cause::startupRecovery);
        } catch (...) {
            // Dropped: `recovering` stays true and the ticks retry.
        }
    }
    updateMonitor();
    if (!desktop_) return;
    // The journals are in root's own state directory: looked at here, before any enable's
    // desktop step can write one; each user's desktop is then talked to on their own queue.
    desktop_->removeInterruptedWrites();
    std::vector<uid_t> owed;
    try {
        owed = desktop_->owed();
    } catch (const std::exception& e) {
        const std::string why = platform::log::bounded(e.what());
        log(platform::log::ids::desktopFailed, platform::log::Priority::error,
            "could not list the desktop restores owed: " + why, {{"ERROR", why}, {"DETAIL", why}});
    }
    for (uid_t uid : owed)
        queueDesktopRestore(uid, Cause::startupRecovery);
}

void Helper::monitorTick() {
    publishState();  // retries a publication that failed; nothing when it is current
    std::optional<Cause> cause;
    if (session_.recovering)
        cause = owedCause_;
    else
        cause = ownerLost();
    if (cause) {
        try {
            restoreAndClear(*cause);
        } catch (...) {
            // Dropped: the restore stays owed and the next tick tries again.
        }
    }
    updateMonitor();
}

void Helper::finish() {
    log(platform::log::ids::stopping, platform::log::Priority::info, "stopping", {});
    queue_.sync([this] {
        if (session_.ownerPID || session_.recovering) {
            try {
                restoreAndClear(session_.recovering && !session_.ownerPID ? owedCause_
                                                                          : Cause::stopSignal);
            } catch (...) {
                // Dropped: the journal stays, and the next start restores from it.
            }
        }
        monitor_.reset();
    });
    // The owner's desktop, handed over just now, is tried once; retries end with the helper.
    stopDesktopTimers();
}

// Tested in order, stopping at the first that holds; with no owner, no system call is made.
std::optional<Helper::Cause> Helper::ownerLost() const {
    if (!session_.ownerPID || !session_.ownerUID) return std::nullopt;
    if (trustCheck_) {
        if (!platform::proc::processAlive(*session_.ownerPID)) return Cause::ownerExited;
        if (!trusted(*session_.ownerPID, *session_.ownerUID)) return Cause::ownerUntrusted;
    } else if (!owner_ || !trust_.trusted(*owner_)) {
        // The owner is held since it enabled: once it has exited it is refused here, whoever
        // has its pid by then, so this decision also answers whether it is alive. Why it was
        // refused is only looked into now.
        if (!owner_ || !platform::proc::processAlive(*session_.ownerPID)) return Cause::ownerExited;
        if (trust_.consoleUID() != *session_.ownerUID) return Cause::consoleUserChanged;
        return Cause::ownerUntrusted;
    }
    if (!coreReady_(session_.activePort.value_or(LocalProxy::port), *session_.ownerUID))
        return Cause::coreNotListening;
    return std::nullopt;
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
