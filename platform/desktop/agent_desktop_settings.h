#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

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
};

// The real desktop: each session is one marrowlink-desktop-agent process run as the user with
// a clean environment (HOME, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, PATH), and for
// Bus::privateBus a dbus-daemon of its own, also run as the user, listening on a fresh abstract
// socket. When such a session ends, the agent stops the dconf service that bus started (by the
// pid the bus reports for it) and then the bus is stopped by its pid.
class AgentDesktopSettings final : public DesktopSettings {
  public:
    explicit AgentDesktopSettings(AgentOptions options = {});
    std::unique_ptr<Session> open(uid_t uid, Bus bus) override;

  private:
    AgentOptions options_;
};

// Whether logind lists a session of `uid` whose desktop names KDE.
bool logindKdeSession(uid_t uid);

}  // namespace platform::desktop
