#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/ipc/service.h"
#include "platform/netprefs/network_preferences.h"
#include "proxy/proxy_preferences_access.h"
#include "service/client_trust.h"
#include "service/proxy_helper_protocol.h"

// The helper's service object: decides which connections to serve, owns the one proxy session
// that may exist at a time, and carries out the request commands against the system proxy.
//
// Every read and write of the session state, every call into the preferences store, the
// start-up recovery and every monitor tick run on the serial operations queue, so none of them
// overlap and the state needs no lock.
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

    // With no preferences the helper makes its own store for the journal directory; nothing on
    // disk or in the network settings is touched until an operation runs. The session's owner
    // and whether a restore is owed are published to the running-state file `runningState`.
    // With no `coreReady` it asks what localPortReady() asks, on one netlink socket it keeps.
    explicit Helper(std::shared_ptr<ProxyPreferencesAccess> preferences = nullptr,
                    TrustCheck trustCheck = {}, CoreReady coreReady = {},
                    std::filesystem::path runningState = platform::netprefs::StorePaths{}.running);
    // The full trust decision of `trust` instead of the machine's own.
    Helper(std::shared_ptr<ProxyPreferencesAccess> preferences, ClientTrust trust,
           CoreReady coreReady = {},
           std::filesystem::path runningState = platform::netprefs::StorePaths{}.running);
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

    // Carries out one command for the peer. Throws ClientError with the message for the user,
    // or the store's own error unchanged. Operations queue only. The peer that enables becomes
    // the owner the monitor watches: that very process, not whoever has its pid later.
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
    // stays for the next start) and stops the monitor. Any thread but the operations queue.
    void finish();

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
    // Arms the monitor while there is an owner or a restore is owed, disarms it otherwise; run
    // after every operation that may change the session. Operations queue only.
    void updateMonitor();
    static CoreReady ownLoopbackProbe();
    void recoverAtStartup();
    bool ownerLost() const;
    void restoreAndClear();
    // Publishes the session (owner, restore owed) when it differs from what was last published.
    // Failures are dropped: publication never fails a request.
    void publishState() noexcept;

    std::shared_ptr<ProxyPreferencesAccess> preferences_;
    TrustCheck trustCheck_;
    CoreReady coreReady_;
    ClientTrust trust_;
    Session session_;
    // The process behind session_.ownerPID while there is one.
    std::shared_ptr<ClientTrust::Client> owner_;
    std::filesystem::path runningState_;
    std::optional<Session> published_;
    // Declared after everything its tasks touch, so it drains while they are still alive.
    platform::dispatch::SerialQueue queue_{"com.marrowlink.network-helper.operations"};
    // Declared last: cancelled before the queue drains.
    std::unique_ptr<platform::dispatch::TimerSource> monitor_;
};
