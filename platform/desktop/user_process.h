#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fd.h"

namespace platform::desktop {

// Who a child runs as.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::vector<gid_t> groups;  // supplementary groups
};

// The account from the password database, with its groups; none when there is no such user.
std::optional<Account> passwdAccount(uid_t uid);

using Clock = std::chrono::steady_clock;

// Sole owner of a child started as another user: supplementary groups, then group, then user
// IDs are set before exec, so nothing of the parent's privilege reaches the program. Its
// standard input and output are one end of a socket pair (the other end is ours), its standard
// error is /dev/null, its environment is exactly `environment`, its directory the account's
// home (or / when that cannot be entered), and it is killed when the thread that started it
// ends. A child still running on destruction is killed and reaped.
class UserProcess {
  public:
    // Throws std::system_error when the child cannot be started. An exec failure shows as the
    // child ending with status 127.
    static UserProcess start(const std::filesystem::path& executable,
                             const std::vector<std::string>& arguments, const Account& account,
                             const std::vector<std::string>& environment);

    UserProcess(UserProcess&& other) noexcept;
    UserProcess& operator=(UserProcess&&) = delete;
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;
    ~UserProcess();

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
    // Sends `signal`, waits up to `grace`, then kills and reaps it for certain.
    void stop(int signal, std::chrono::milliseconds grace);

  private:
    UserProcess(pid_t pid, UniqueFd channel) : pid_(pid), channel_(std::move(channel)) {}
    pid_t pid_ = -1;  // -1 once reaped
    UniqueFd channel_;
    std::string pending_;
};

}  // namespace platform::desktop
