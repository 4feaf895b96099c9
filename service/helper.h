#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "platform/ipc/service.h"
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
    // Whether the client's local proxy answers on a port.
    using CoreReady = std::function<bool(std::int64_t port)>;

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
    // disk or in the network settings is touched until an operation runs.
    explicit Helper(std::shared_ptr<ProxyPreferencesAccess> preferences = nullptr,
                    TrustCheck trustCheck = {}, CoreReady coreReady = &Helper::localPortReady);
    // Stops the monitor, then lets the tasks already queued finish.
    ~Helper() override;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The listener's question for each new connection: serve only trusted peers, each through a
    // ClientSession of its own. Runs on the listener's decision threads, possibly several at
    // once, beside the operations queue: it touches no session state, only trusted().
    bool shouldAcceptNewConnection(platform::ipc::NewConnection& connection) override;

    // Carries out one command for the peer (pid, uid). Throws ClientError with the message for
    // the user, or the store's own error unchanged. Operations queue only.
    void perform(const std::string& command, pid_t pid, uid_t uid);

    // Never throws; any problem answers false. Touches no session state; any thread.
    bool trusted(pid_t pid, uid_t uid) const noexcept;
    uid_t consoleUID() const;

    // Queues the start-up recovery, then starts the one-second monitor timer. Call once, before
    // connections are accepted, so the recovery runs ahead of any request.
    void startMonitoring();

    // What the monitor timer runs once a second: restores the system proxy when the owner is
    // lost or a restore is still owed. Operations queue only.
    void monitorTick();

    // True when a TCP connection to 127.0.0.1 at `port` completes within about 100 ms.
    static bool localPortReady(std::int64_t port);

    // The serial operations queue, label "com.marrowlink.network-helper.operations".
    platform::dispatch::SerialQueue& queue() { return queue_; }

    // The current session. Operations queue only.
    const Session& session() const { return session_; }

  private:
    void recoverAtStartup();
    bool ownerLost() const;
    void restoreAndClear();

    std::shared_ptr<ProxyPreferencesAccess> preferences_;
    TrustCheck trustCheck_;
    CoreReady coreReady_;
    ClientTrust trust_;
    Session session_;
    // Declared after everything its tasks touch, so it drains while they are still alive.
    platform::dispatch::SerialQueue queue_{"com.marrowlink.network-helper.operations"};
    // Declared last: cancelled before the queue drains.
    std::unique_ptr<platform::dispatch::TimerSource> monitor_;
};
