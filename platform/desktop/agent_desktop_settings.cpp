#include "platform/desktop/agent_desktop_settings.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "platform/desktop/agent_wire.h"

namespace platform::desktop {
namespace {

constexpr std::chrono::milliseconds kStopGrace{2000};

std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    // A short read counts as a failure too, so the name never carries fewer random bytes than
    // asked for.
    if (!fd || ::read(fd.get(), raw.data(), raw.size()) != static_cast<ssize_t>(raw.size()))
        throw DesktopError("no random bytes for a private bus name");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 12 bytes make 24
        // characters.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The user's runtime directory when logind made it for them.
std::optional<std::filesystem::path> runtimeDirectory(const std::filesystem::path& root,
                                                      uid_t uid) {
    auto dir = root / std::to_string(uid);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of the directory is turned down,
    // as is a directory of another owner. The agent and the private bus then start without
    // XDG_RUNTIME_DIR.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid)
        return std::nullopt;
    return dir;
}

std::vector<std::string> environmentFor(const Account& account,
                                        const std::optional<std::filesystem::path>& runtime,
                                        const std::string& busAddress) {
    std::vector<std::string> env{"HOME=" + account.home, "PATH=/usr/bin:/bin",
                                 "DBUS_SESSION_BUS_ADDRESS=" + busAddress};
    if (runtime) env.push_back("XDG_RUNTIME_DIR=" + runtime->string());
    return env;
}

class AgentSession final : public Session {
  public:
    AgentSession(std::optional<UserProcess> bus, UserProcess agent,
                 std::chrono::milliseconds timeLimit, uid_t uid,
                 std::shared_ptr<process::Reaper> reaper)
        : bus_(std::move(bus)),
          agent_(std::move(agent)),
          timeLimit_(timeLimit),
          uid_(uid),
          reaper_(std::move(reaper)) {}

    // Bounded: at most one time limit for stopping dconf and a grace for each process.
    ~AgentSession() override {
        try {
            if (bus_ && !broken_) exchange({"stop-dconf", {}}, false);
        } catch (...) {
            // The bus goes below all the same.
        }
        agent_.closeInput();
        if (!agent_.waitUntil(Clock::now() + kStopGrace)) agent_.stop(SIGKILL, kStopGrace);
        if (bus_) bus_->stop(SIGTERM, kStopGrace);
        // What the session started and left behind came to us: it ends with the session.
        try {
            reaper_->endOrphans(uid_, UserProcess::killGrace);
        } catch (...) {
            // The next open() looks again before it starts anything.
        }
    }

    Snapshot read() override { return exchange({"read", {}}, true).snapshot; }

    void write(const std::vector<Change>& changes) override { exchange({"write", changes}, false); }

  private:
    wire::Reply exchange(const wire::Request& request, bool withSnapshot) {
        if (broken_) throw DesktopError(agentGone);
        // One deadline spans sending and receiving: if sending takes 3 of 10 seconds, 7 remain for
        // the reply.
        const auto deadline = Clock::now() + timeLimit_;
        // An agent that does not keep to the conversation is not waited for any longer.
        std::optional<std::string> line;
        if (agent_.send(wire::encode(request) + "\n", deadline))
            line = agent_.receiveLine(wire::maxLine, deadline);
        if (!line) cutOff(agentTimedOut);
        wire::Reply reply;
        try {
            reply = wire::decodeReply(*line, withSnapshot);
        } catch (const DesktopError& e) {
            cutOff(e.what());
        }
        // A refusal in proper form leaves the conversation in step, so the agent lives on and the
        // session can take another request.
        if (!reply.ok) throw DesktopError(reply.error);
        return reply;
    }

    [[noreturn]] void cutOff(const std::string& why) {
        // Set before the kill, so that the session stays closed to requests even if the agent does
        // not end. A late reply could otherwise be taken for the answer to the next request.
        broken_ = true;
        if (!agent_.stop(SIGKILL, UserProcess::killGrace)) throw DesktopError(agentUnkillable);
        throw DesktopError(why);
    }

    std::optional<UserProcess> bus_;
    UserProcess agent_;
    std::chrono::milliseconds timeLimit_;
    bool broken_ = false;  // the agent was cut off
    uid_t uid_;
    std::shared_ptr<process::Reaper> reaper_;
};

}  // namespace

bool logindKdeSession(uid_t uid) {
    char** sessions = nullptr;
    int count = sd_uid_get_sessions(uid, 0, &sessions);
    bool kde = false;
    // A failed lookup gives a negative count, so the loop is skipped and the answer is false. The
    // loop goes on after a match, because each string in the list has to be freed.
    for (int i = 0; i < count; ++i) {
        char* desktop = nullptr;
        if (sd_session_get_desktop(sessions[i], &desktop) >= 0 && desktop) {
            std::string name(desktop);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            kde = kde || name.find("kde") != std::string::npos ||
                  name.find("plasma") != std::string::npos;
        }
        std::free(desktop);
        std::free(sessions[i]);
    }
    std::free(sessions);
    return kde;
}

AgentDesktopSettings::AgentDesktopSettings(AgentOptions options)
    : options_(std::move(options)),
      reaper_(options_.reaper ? options_.reaper : std::make_shared<process::Reaper>()) {
    if (options_.agent.empty()) {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        options_.agent = self.parent_path() / "marrowlink-desktop-agent";
    }
    process::becomeSubreaper();
    if (!options_.kdeSession) options_.kdeSession = logindKdeSession;
}

std::unique_ptr<Session> AgentDesktopSettings::open(uid_t uid, Bus bus) {
    if (uid == 0) throw NoDesktopError("the desktop of root is not ours to change");
    std::optional<Account> account;
    try {
        account = options_.accounts(uid);
    } catch (const std::system_error& e) {
        throw DesktopError(e.what());  // tried again later, the journal kept
    }
    if (!account) throw NoDesktopError("no account for the user");
    // One session per user at a time: what is left of an earlier one ends first, and while any
    // of it cannot, nothing new starts.
    try {
        reaper_->endOrphans(uid, UserProcess::killGrace);
    } catch (const std::system_error& e) {
        throw DesktopError(std::string("cannot look for the user's earlier processes: ") +
                           e.what());
    }
    if (reaper_->holds(static_cast<long>(uid))) throw DesktopError(agentStillStuck);
    auto runtime = runtimeDirectory(options_.runtimeRoot, uid);
    std::string address =
        "unix:path=" + (options_.runtimeRoot / std::to_string(uid) / "bus").string();

    std::optional<UserProcess> privateBus;
    if (bus == Bus::privateBus) {
        address =
            "unix:abstract=/marrowlink/desktop-bus-" + std::to_string(uid) + "-" + randomHex(12);
        try {
            privateBus.emplace(
                UserProcess::start(options_.dbusDaemon,
                                   {"--session", "--nofork", "--nopidfile", "--address=" + address,
                                    "--print-address=" + std::to_string(channelFd)},
                                   *account, environmentFor(*account, runtime, address), reaper_));
        } catch (const std::system_error& e) {
            throw DesktopError(std::string("no private bus: ") + e.what());
        }
        // It prints its address once it listens.
        if (!privateBus->receiveLine(4096, Clock::now() + options_.timeLimit))
            throw DesktopError("the private bus did not start");
    }

    std::vector<std::string> arguments;
    if (options_.kdeSession(uid)) arguments.push_back("--kde-session");
    try {
        auto agent = UserProcess::start(options_.agent, arguments, *account,
                                        environmentFor(*account, runtime, address), reaper_);
        return std::make_unique<AgentSession>(std::move(privateBus), std::move(agent),
                                              options_.timeLimit, uid, reaper_);
    } catch (const std::system_error& e) {
        throw DesktopError(std::string("the desktop agent cannot start: ") + e.what());
    }
}

}  // namespace platform::desktop
