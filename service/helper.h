#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fs/name_watcher.h"
#include "platform/ipc/service.h"
#include "platform/log/log.h"
#include "platform/netprefs/network_preferences.h"
#include "proxy/desktop_proxy.h"
#include "proxy/proxy_preferences_access.h"
#include "service/client_trust.h"
#include "service/proxy_helper_protocol.h"

// The helper's service object: decides which connections to serve, owns the one proxy session
// that may exist at a time, and carries out the request commands against the system proxy.
//
// Every read and write of the session state, every call into the preferences store, the
// start-up recovery and every monitor tick run on the serial operations queue, so none of them
// overlap and the state needs no lock.
//
// Every conversation with a user's desktop (an enable's read and write, restores and their
// retries) runs on that user's own serial desktop queue, which alone touches the user's desktop,
// journal and retry state: the operations queue never waits for a user's agent, and no user's
// desktop waits for another's. A restore puts the store back and clears the owner on the
// operations queue, then hands the owner's desktop to the owner's desktop queue, which answers
// the owner's own restore once that is done. An enable's reply waits for its desktop step; when
// that fails, the store is put back at once (while that enable's owner still owns the session)
// and the reply is the failure. A desktop restore that fails is retried with backoff (1 s
// doubling to 5 min), and once per step sooner when that user's session bus starts answering.
class Helper final : public platform::ipc::ListenerDelegate {
  public:
    // Replaces the whole trust decision when given. Called from several threads at once (the
    // listener's decisions, the operations queue), so it must be safe to.
    using TrustCheck = std::function<bool(pid_t pid, uid_t uid)>;
    // Whether the local proxy of user `owner` answers on a port.
    using CoreReady = std::function<bool(std::int64_t port, uid_t owner)>;

    // The proxy session as the operations queue sees it.
    struct Session {
        std::optional<pid_t> ownerPID;
        std::optional<uid_t> ownerUID;
        std::optional<std::int64_t> activePort;
        // True while a change of the system proxy is under way or a restore is still owed.
        bool recovering = false;

        bool operator==(const Session&) const = default;
    };

    // Why a restore happened, as the log tells it.
    enum class Cause {
        ownerExited,
        ownerUntrusted,
        coreNotListening,
        consoleUserChanged,
        stopSignal,
        startupRecovery,
        ownerRequest,
        enableFailed,
    };

    // With no preferences the helper makes its own store for the journal directory and, with no
    // desktop either, the console user's desktop through the agent; nothing on disk or in the
    // network settings is touched until an operation runs. Given preferences and no desktop,
    // there is no desktop step. The session's owner and whether a restore is owed are published
    // to the running-state file `runningState`. With no `coreReady` it asks what
    // localPortReady() asks, on one netlink socket it keeps. With no log, events go to the
    // system journal. The desktop's backoff and the log's limits run on `clock` (with none, the
    // steady clock); the monitor's and the desktops' once-a-second timers on the steady clock.
    explicit Helper(std::shared_ptr<ProxyPreferencesAccess> preferences = nullptr,
                    TrustCheck trustCheck = {}, CoreReady coreReady = {},
                    std::filesystem::path runningState = platform::netprefs::StorePaths{}.running,
                    std::shared_ptr<DesktopProxy> desktop = nullptr,
                    std::shared_ptr<platform::log::Log> log = nullptr,
                    platform::dispatch::Clock clock = {});
    // The full trust decision of `trust` instead of the machine's own.
    Helper(std::shared_ptr<ProxyPreferencesAccess> preferences, ClientTrust trust,
           CoreReady coreReady = {},
           std::filesystem::path runningState = platform::netprefs::StorePaths{}.running,
           std::shared_ptr<DesktopProxy> desktop = nullptr,
           std::shared_ptr<platform::log::Log> log = nullptr, platform::dispatch::Clock clock = {});
    // Stops the monitor, then lets the tasks already queued finish.
    ~Helper() override;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The listener's question for each new connection: serve only trusted peers, each through a
    // ClientSession of its own. Runs on the listener's decision threads, possibly several at
    // once, beside the operations queue: it touches no session state, only trusted().
    bool shouldAcceptNewConnection(platform::ipc::NewConnection& connection) override;
    // The listener's first question, on its serving thread: only root and the console user
    // could ever be served, so nobody else's connections count against its limits. Cheap: the
    // console user is asked again only when logind's seat file changes.
    bool mayConnect(uid_t uid) noexcept override;

    // Carries out one command for the peer and answers `reply` exactly once: at once, or, when
    // the command has a desktop step, from the desktop queue or the operations queue once that
    // step is done: an enable's once the desktop points at the local proxy, the owner's restore
    // once its desktop is back. A restore whose desktop could not be put back is answered
    // "无法恢复系统代理" (the store is back; the desktop is retried with backoff); so is anyone's
    // restore while a desktop restore of theirs is owed. The answer is none for success, otherwise
    // ClientError's message for the user or the store's own error's text. Operations queue only.
    // The peer that enables becomes the owner the monitor watches: that very process, not whoever
    // has its pid later.
    void request(const std::string& command, const std::shared_ptr<ClientTrust::Client>& peer,
                 ProxyHelperProtocol::Reply reply);
    // The same without a reply: throws what the reply would carry, except the outcome of a
    // desktop step, which is queued and not waited for.
    void perform(const std::string& command, const std::shared_ptr<ClientTrust::Client>& peer);
    // The same for the process that has `pid` now.
    void perform(const std::string& command, pid_t pid, uid_t uid);
    // perform("ping") for the peer when it can be done without verifying code (a hash): true
    // once done, false when only perform() can decide. Throws as perform() does. Operations
    // queue only; with a trust check of its own, that check decides, so it must be quick.
    bool pingWithoutVerifying(ClientTrust::Client& peer) const;

    // Never throws; any problem answers false. Touches no session state; any thread.
    bool trusted(pid_t pid, uid_t uid) const noexcept;
    bool trusted(ClientTrust::Client& client) const noexcept;
    uid_t consoleUID() const;

    // Makes the one-second monitor timer, then queues the start-up recovery. Call once, before
    // connections are accepted, so the recovery runs ahead of any request. The timer ticks only
    // while there is an owner or a restore is owed: the first tick comes a second after either
    // begins, and an idle helper has no wake-ups at all.
    void startMonitoring();

    // What the monitor timer runs once a second: restores the system proxy when the owner is
    // lost or a restore is still owed. Operations queue only.
    void monitorTick();

    // For a helper that is going away: after whatever runs on the operations queue has finished,
    // restores what is owed as a lost owner's tick does (a failure is dropped, so the journal
    // stays for the next start) and stops the monitor; then lets the desktop queue try the
    // owner's desktop once and stops its retries (their journals stay for the next start). Any
    // thread but the two queues.
    void finish();

    // What each user's desktop timer runs once a second while that user's desktop restore is
    // owed: tries again once the backoff has run out or the user's session bus has just
    // appeared. Here for every user at once, each on their desktop queue; waits for them all.
    // Any thread but the queues.
    void desktopTick();
    // Waits until the desktop work handed over so far has run. Any thread but the queues.
    void settleDesktops();
    // The users whose desktop restore is owed. Any thread but the queues.
    std::vector<uid_t> desktopRestoresOwed();

    // Whether the monitor timer is ticking. Any thread.
    bool monitorArmed();

    // True when 127.0.0.1 at `port` accepts connections at once and every listener there belongs
    // to `owner` or root (see platform::proc::ownedLoopbackPortReady).
    static bool localPortReady(std::int64_t port, uid_t owner);

    // The serial operations queue, label "com.marrowlink.network-helper.operations".
    platform::dispatch::SerialQueue& queue() { return queue_; }

    // The current session. Operations queue only.
    const Session& session() const { return session_; }

  private:
    // The desktop step a command still owes once the store is done, which its reply waits for.
    struct DesktopStep {
        // enable: point the desktop at the port; restore: put the owner's desktop back;
        // owedRestore: tell a caller without an owner whether a restore of theirs is owed.
        enum class Kind { enable, restore, owedRestore } kind;
        uid_t uid;
        std::int64_t port = 0;         // enable only
        std::uint64_t generation = 0;  // enable only: of the session the enable made
    };
    // A user whose desktop restore failed: when to try again, whether their bus answered, when
    // it was last tried and whether a bus has hurried a try in this step of the backoff.
    struct DesktopRetry {
        std::chrono::steady_clock::time_point next;
        std::chrono::steady_clock::time_point last;
        std::chrono::seconds delay{0};
        bool bus = false;
        bool hurried = false;
    };
    // A scheduled try moves the backoff on; a hurried one keeps its step.
    enum class Attempt { scheduled, hurried };
    // One user's desktop: the queue that alone talks to it, and what only that queue touches.
    struct UserDesktop {
        explicit UserDesktop(uid_t user);
        const uid_t uid;
        std::optional<DesktopRetry> retry;
        platform::dispatch::SerialQueue queue;
        // After the queue: cancelled (on the queue) before it drains.
        std::unique_ptr<platform::dispatch::TimerSource> timer;
    };
    // The last refusal logged for one user, and how many were not logged since.
    struct Refusals {
        std::chrono::steady_clock::time_point logged;
        unsigned suppressed = 0;
        // The requirement's state then (requirementChanges_): a refusal under another one is
        // news, such as the first after the administrator mended the file.
        std::uint64_t requirement = 0;
    };
    // What one user's actions may still cost the log in error events (a token bucket), and how
    // many were dropped since the last one logged.
    struct ErrorBudget {
        double tokens;
        std::chrono::steady_clock::time_point refilled;
        unsigned dropped = 0;
    };

    // Arms the monitor while there is an owner or a restore is owed, disarms it otherwise; run
    // after every operation that may change the session. Operations queue only.
    void updateMonitor();
    static CoreReady ownLoopbackProbe();
    void recoverAtStartup();
    // Why the owner is lost, or none while it is not. Operations queue only.
    std::optional<Cause> ownerLost() const;
    // The store part of a command; the desktop step an enable still owes. Operations queue only.
    std::optional<DesktopStep> performStore(const std::string& command,
                                            const std::shared_ptr<ClientTrust::Client>& peer);
    void queueDesktopStep(const DesktopStep& step, ProxyHelperProtocol::Reply reply);
    // Restores the store and clears the session; the owner's user ID, whose desktop is owed, when
    // there was one. A failure throws with the owner fields as they were and `recovering` left
    // true.
    std::optional<uid_t> restoreStore(Cause cause);
    // restoreStore(), then hands the owner's desktop to the desktop queue.
    void restoreAndClear(Cause cause);
    void noteRestoreFailure(Cause cause, const std::exception_ptr& error);
    // Runs the desktop step on the desktop queue; a failure puts the store back on the
    // operations queue. `reply` may be empty.
    void queueDesktopEnable(DesktopStep step, ProxyHelperProtocol::Reply reply);
    // Puts the user's desktop back on their queue (with `onlyWhenDue`, only a retry whose
    // backoff has run out), then answers `reply`, which may be empty.
    void queueDesktopRestore(uid_t uid, Cause cause, ProxyHelperProtocol::Reply reply = nullptr,
                             bool onlyWhenDue = false);
    // The user's desktop, made on first use. Operations queue only.
    UserDesktop& desktopOf(uid_t uid);
    // Every user's desktop so far. Any thread but the queues.
    std::vector<UserDesktop*> userDesktops();
    // Ends every user's retry timer, each on its own queue. Any thread but those queues.
    void stopDesktopTimers();
    // The user's desktop queue only.
    void restoreDesktop(UserDesktop& user, const char* cause, Attempt attempt = Attempt::scheduled);
    void desktopTick(UserDesktop& user);
    void updateDesktopTimer(UserDesktop& user);
    // Logs a refused client, at most once a minute per user. Any thread.
    void refused(ClientTrust::Client& client, const char* reason) const;
    // Whether a refusal of `uid` is logged now, and how many of its were not since. Any thread.
    bool shouldLogRefusal(uid_t uid, unsigned& suppressed) const;
    // Whether an error event that `uid` caused is logged now, and how many were dropped before
    // it. Any thread.
    bool errorBudgetAllows(uid_t uid, unsigned& dropped) const;
    // Takes a token from `budget` when it has one, or counts a drop; `dropped` is set to those
    // dropped before a token taken.
    static bool spend(ErrorBudget& budget, std::chrono::steady_clock::time_point now,
                      unsigned& dropped);
    // Starts telling the requirement file's changes as they happen. Operations queue only.
    void watchRequirement();
    // Tells the requirement file's state when it differs from what was last told; false when
    // its budget holds it back, so that the next decision reads and offers it again. Any thread.
    bool requirementRead(const ClientTrust::RequirementState& state) const;
    // The client's fields for an event; its executable looked up now unless given.
    static std::vector<platform::log::Field> clientFields(pid_t pid, uid_t uid,
                                                          std::string exe = {});
    // Events name the code that tells them; an error event a user caused costs that user's
    // budget.
    void log(std::string_view id, platform::log::Priority priority, std::string message,
             std::vector<platform::log::Field> fields,
             std::source_location where = std::source_location::current()) const;
    // Publishes the session (owner, restore owed) when it differs from what was last published.
    // Failures are dropped: publication never fails a request.
    void publishState() noexcept;

    std::shared_ptr<ProxyPreferencesAccess> preferences_;
    std::shared_ptr<DesktopProxy> desktop_;
    std::shared_ptr<platform::log::Log> log_;
    platform::dispatch::Clock now_;
    TrustCheck trustCheck_;
    CoreReady coreReady_;
    ClientTrust trust_;
    Session session_;
    // The process behind session_.ownerPID while there is one.
    std::shared_ptr<ClientTrust::Client> owner_;
    // The owner's executable as it was when it enabled, for the events after it has gone.
    std::string ownerExe_;
    std::filesystem::path runningState_;
    std::optional<Session> published_;
    // Operations queue: changes with every enable and every cleared session.
    std::uint64_t generation_ = 0;
    // Operations queue: why the restore owed is owed, and how often it failed in a row.
    Cause owedCause_ = Cause::startupRecovery;
    unsigned restoreFailures_ = 0;
    mutable std::mutex refusalsMutex_;
    mutable std::map<uid_t, Refusals> refusals_;
    mutable std::map<uid_t, ErrorBudget> errorBudgets_;
    // The requirement's state as last told, and the budget of its events (a file its owner
    // flips must not flood the log either).
    mutable std::optional<ClientTrust::RequirementState> requirementTold_;
    mutable std::uint64_t requirementChanges_ = 0;
    // The state the budget holds back, and how many were replaced before they could be told.
    mutable std::optional<ClientTrust::RequirementState> requirementHeld_;
    mutable unsigned requirementSkipped_ = 0;
    mutable std::optional<ErrorBudget> requirementBudget_;
    // Set once the helper is being destroyed: the operations queue then hands nothing more to
    // the desktop queues, which are gone first.
    std::atomic<bool> closing_{false};
    // Declared after everything its tasks touch, so it drains while they are still alive. The
    // desktop queues' tasks hand work to it, so it outlives them.
    platform::dispatch::SerialQueue queue_{"com.marrowlink.network-helper.operations"};
    // Operations queue only (the map; each entry's own state is its queue's).
    std::map<uid_t, std::unique_ptr<UserDesktop>> desktops_;
    // Declared last: cancelled before the queue drains.
    std::unique_ptr<platform::dispatch::TimerSource> monitor_;
    // Tells the requirement file's changes as they happen, not only at the next client's
    // decision. Made and ended on the operations queue.
    std::unique_ptr<platform::fs::NameWatcher> requirementWatch_;
};
