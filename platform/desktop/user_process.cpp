#include "platform/desktop/user_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

namespace platform::desktop {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Never negative, because poll() takes a negative timeout as "wait for ever". Fractions are cut
// off, so 0.4 ms left gives 0, and the cap of 1 << 30 keeps the cast within int.
int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

std::optional<Account> passwdAccount(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1 << 20))
        buffer.resize(buffer.size() * 2);
    // Only a lookup that worked and found nobody says there is no such user: a directory service
    // not up yet at boot is an error, or the user's journal would be dropped as an account's gone.
    if (error != 0)
        throw std::system_error(error, std::generic_category(),
                                "look up the account of uid " + std::to_string(uid));
    if (!found || !entry.pw_dir || entry.pw_dir[0] != '/') return std::nullopt;
    Account account{uid, entry.pw_gid, entry.pw_dir, {}};
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0 && count < 65536)
        groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    account.groups = std::move(groups);
    return account;
}

UserProcess UserProcess::start(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments, const Account& account,
                               const std::vector<std::string>& environment,
                               std::shared_ptr<process::Reaper> reaper) {
    // Everything the child needs is made here: between fork and exec only async-signal-safe
    // calls are allowed in a threaded parent.
    std::vector<std::string> argStrings{executable.string()};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = environment;
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string path = executable.string();
    const std::string home = account.home;

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    UniqueFd ours(pair[0]), theirs(pair[1]);
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) fail("open /dev/null");
    // The child goes on only once we hold its pidfd; without one it ends before it does anything.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) fail("pipe");
    UniqueFd gateRead(gate[0]), gateWrite(gate[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork " + path);
    if (pid == 0) {
        gateWrite.reset();
        char go = 0;
        while (::read(gateRead.get(), &go, 1) < 0 && errno == EINTR) {
        }
        if (go != 1) ::_exit(127);
        // A session of its own first: root's controlling terminal (when the daemon has one) is
        // out of reach from here on, also for everything the child starts.
        if (::setsid() < 0) ::_exit(127);
        // Moved above the standard descriptors first, so that none is overwritten before use.
        const int null = ::fcntl(devnull.get(), F_DUPFD, channelFd + 1);
        const int channel = ::fcntl(theirs.get(), F_DUPFD, channelFd + 1);
        if (null < 0 || channel < 0 || ::dup2(null, STDIN_FILENO) < 0 ||
            ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0 ||
            ::dup2(channel, channelFd) < 0)
            ::_exit(127);
        ::close_range(channelFd + 1, ~0U, 0);
        if (::setgroups(account.groups.size(), account.groups.data()) != 0 ||
            ::setresgid(account.gid, account.gid, account.gid) != 0 ||
            ::setresuid(account.uid, account.uid, account.uid) != 0)
            ::_exit(127);
        // A new anonymous session keyring, the user's: the keys the daemon possesses are not.
        // Where the keyring calls do not exist or are filtered, nothing can reach one anyway.
        if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS &&
            errno != EPERM)
            ::_exit(127);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s)
            ::sigaction(s, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(127);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    gateRead.reset();
    // Ours to wait for, not an orphan to end, before it runs as the user.
    if (reaper) reaper->track(pid);
    UniqueFd pidfd;
    try {
        pidfd = process::openPidfd(pid);
    } catch (...) {
        gateWrite.reset();           // the child ends at once, still in our code
        ::waitpid(pid, nullptr, 0);  // so this wait is short
        if (reaper) reaper->untrack(pid);
        throw;
    }
    const char go = 1;
    if (::write(gateWrite.get(), &go, 1) != 1) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        if (process::reapBy(pid, pidfd.get(), Clock::now() + killGrace)) {
            if (reaper) reaper->untrack(pid);
        } else if (reaper) {
            reaper->adopt(pid, std::move(pidfd), static_cast<long>(account.uid));
            reaper->untrack(pid);
        }
        errno = error;
        fail("start " + path);
    }
    return UserProcess(pid, account.uid, std::move(pidfd), std::move(ours), std::move(reaper));
}

// Leaves -1 behind, so the destructor of the moved-from object does not kill the child.
UserProcess::UserProcess(UserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      uid_(other.uid_),
      pidfd_(std::move(other.pidfd_)),
      channel_(std::move(other.channel_)),
      reaper_(std::move(other.reaper_)),
      pending_(std::move(other.pending_)) {}

UserProcess::~UserProcess() {
    if (pid_ > 0) stop(SIGKILL, killGrace);
}

// Each round waits for room and sends what fits: if 4 of 10 bytes are taken, 6 remain for the next
// round. On false, a first part may already have been delivered.
bool UserProcess::send(std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        pollfd p{channel_.get(), POLLOUT, 0};
        int r = ::poll(&p, 1, millisecondsUntil(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; MSG_DONTWAIT
        // keeps the call from blocking past the deadline.
        ssize_t n = ::send(channel_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Looks in pending_ before the socket, so a line already buffered is returned even after the
// deadline. With "ab\ncd" buffered and a limit of 2, it returns "ab" and keeps "cd".
std::optional<std::string> UserProcess::receiveLine(std::size_t limit, Clock::time_point deadline) {
    for (;;) {
        if (auto newline = pending_.find('\n'); newline != std::string::npos) {
            if (newline > limit) return std::nullopt;
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // Stops a child that never sends a newline from growing the buffer without end. The bytes
        // stay, so a further call with the same limit fails too.
        if (pending_.size() > limit) return std::nullopt;
        pollfd p{channel_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, millisecondsUntil(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buffer[8192];
        ssize_t n = ::recv(channel_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void UserProcess::closeInput() {
    // Shuts only the sending direction; output the child still writes can be read.
    if (channel_) ::shutdown(channel_.get(), SHUT_WR);
}

bool UserProcess::waitUntil(Clock::time_point deadline) {
    if (pid_ <= 0) return true;
    if (!process::reapBy(pid_, pidfd_.get(), deadline)) return false;
    if (reaper_) reaper_->untrack(pid_);
    pid_ = -1;
    pidfd_.reset();
    return true;
}

bool UserProcess::stop(int signal, std::chrono::milliseconds grace) {
    if (pid_ <= 0) return true;
    if (signal != SIGKILL) {
        ::kill(pid_, signal);
        if (waitUntil(Clock::now() + grace)) return true;
        grace = killGrace;
    }
    ::kill(pid_, SIGKILL);
    if (waitUntil(Clock::now() + grace)) return true;
    if (reaper_) {
        reaper_->adopt(pid_, std::move(pidfd_), static_cast<long>(uid_));
        reaper_->untrack(pid_);
    }
    pid_ = -1;
    pidfd_.reset();
    return false;
}

}  // namespace platform::desktop
