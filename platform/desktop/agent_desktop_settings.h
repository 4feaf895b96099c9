#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/desktop/desktop_settings.h"
#include "platform/desktop/user_process.h"

namespace platform::desktop {

// Where and how the agent runs. Every path is compiled in for the daemon; tests substitute
// their own.
struct AgentOptions {
    // marrowlink-desktop-agent; empty: beside the running executable (/proc/self/exe).
    std::filesystem::path agent;
    std::filesystem::path dbusDaemon = "/usr/bin/dbus-daemon";
    // The user's runtime directory is <runtimeRoot>/<uid>, its bus socket "bus" in it.
    std::filesystem::path runtimeRoot = "/run/user";
    // Each exchange with the agent, and the start of a private bus, must finish within this.
    std::chrono::milliseconds timeLimit{10000};
    std::function<std::optional<Account>(uid_t)> accounts = passwdAccount;
    // Whether the user has a KDE session (asked of logind by default).
    std::function<bool(uid_t)> kdeSession;
    // The reaper of this process's children (a new one when none). Every child this process
    // starts as a user must go through the same one, or its sweep takes it for an orphan.
    std::shared_ptr<process::Reaper> reaper;
};

// The real desktop: each session is one marrowlink-desktop-agent process run as the user (see
// UserProcess: a session and keyring of its own, the conversation on descriptor 3) with
// a clean environment (HOME, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, PATH), and for
// Bus::privateBus a dbus-daemon of its own, also run as the user, listening on a fresh abstract
// socket. When such a session ends, the agent stops the dconf service that bus started (by the
// pid the bus reports for it) and then the bus is stopped by its pid.
//
// The process is made a subreaper, so that nothing a session starts can leave it: whatever is
// left of the user's processes once a session has ended (the dconf service a private bus
// activated, or anything the user's own service files started) is killed then, and a session
// opens only once every process of the user's earlier one has ended.
class AgentDesktopSettings final : public DesktopSettings {
  public:
    explicit AgentDesktopSettings(AgentOptions options = {});
    std::unique_ptr<Session> open(uid_t uid, Bus bus) override;

  private:
    AgentOptions options_;
    // Shared with the sessions, which may outlive this.
    std::shared_ptr<process::Reaper> reaper_;
};

// What an operation fails with (DesktopError) when the agent did not answer within the time
// limit, or broke the format, and was killed...
inline constexpr const char* agentTimedOut = "the desktop agent did not answer in time";
// ...when it then did not end either (stuck in the kernel, for instance reading a file system
// that never answers): it is left to a reaper, which reaps it whenever it ends.
inline constexpr const char* agentUnkillable =
    "the desktop agent did not answer in time and did not end when killed";
// ...and on any further request to a session whose agent was cut off.
inline constexpr const char* agentGone = "the desktop agent was cut off";
// open() fails with this while any process of the user's earlier session is still stuck (the
// agent, the bus, or whatever they started, orphans included): no new one is started to get
// stuck beside it, and no one waits the time limit again.
inline constexpr const char* agentStillStuck =
    "a process of the user's earlier desktop session is still stuck and has not ended";

// Whether logind lists a session of `uid` whose desktop names KDE.
bool logindKdeSession(uid_t uid);

}  // namespace platform::desktop
