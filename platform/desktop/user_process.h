#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fd.h"
#include "platform/process/reaper.h"

namespace platform::desktop {

// Who a child runs as.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::vector<gid_t> groups;  // supplementary groups
};

// The account from the password database, with its groups; none when there is no such user.
// Throws std::system_error when the database could not be asked (a directory service down).
std::optional<Account> passwdAccount(uid_t uid);

using Clock = std::chrono::steady_clock;

// The descriptor on which a child started as a user finds its end of the conversation.
inline constexpr int channelFd = 3;

// Sole owner of a child started as another user, which carries nothing of ours: a session of
// its own (so no controlling terminal), a session keyring of its own, supplementary groups,
// group and user IDs set before exec; standard input, output and error on /dev/null and one end
// of a socket pair on descriptor channelFd (the other end is ours), nothing else open; its
// environment exactly `environment`, its directory the account's home (or / when that cannot
// be entered). It is killed when the thread that started it ends.
//
// Nothing here waits without a bound: a child that does not end within a short grace after
// SIGKILL (stuck in the kernel) is handed to `reaper` (its owner the user's ID), also on
// destruction.
class UserProcess {
  public:
    // After SIGKILL, how long a child is waited for before it goes to the reaper.
    static constexpr std::chrono::milliseconds killGrace{1000};

    // Throws std::system_error when the child cannot be started. An exec failure shows as the
    // child ending with status 127.
    static UserProcess start(const std::filesystem::path& executable,
                             const std::vector<std::string>& arguments, const Account& account,
                             const std::vector<std::string>& environment,
                             std::shared_ptr<process::Reaper> reaper);

    UserProcess(UserProcess&& other) noexcept;
    UserProcess& operator=(UserProcess&&) = delete;
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;
    ~UserProcess();

    // -1 once it was reaped or handed to the reaper.
    pid_t pid() const { return pid_; }

    // Sends all of `bytes`; false when the child no longer reads or the deadline passed.
    bool send(std::string_view bytes, Clock::time_point deadline);
    // The next line without its newline; none on end of output, a line longer than `limit`, or
    // the deadline.
    std::optional<std::string> receiveLine(std::size_t limit, Clock::time_point deadline);
    // Ends the child's input: a well-behaved child then exits.
    void closeInput();
    // Waits for the child until the deadline; true once it has been reaped.
    bool waitUntil(Clock::time_point deadline);
    // Sends `signal`, waits up to `grace`, then SIGKILL and up to killGrace. True when the child
    // was reaped; false when it did not end and went to the reaper.
    bool stop(int signal, std::chrono::milliseconds grace);

  private:
    UserProcess(pid_t pid, uid_t uid, UniqueFd pidfd, UniqueFd channel,
                std::shared_ptr<process::Reaper> reaper)
        : pid_(pid),
          uid_(uid),
          pidfd_(std::move(pidfd)),
          channel_(std::move(channel)),
          reaper_(std::move(reaper)) {}
    pid_t pid_ = -1;
    uid_t uid_ = 0;
    UniqueFd pidfd_;
    UniqueFd channel_;
    std::shared_ptr<process::Reaper> reaper_;
    std::string pending_;
};

}  // namespace platform::desktop
