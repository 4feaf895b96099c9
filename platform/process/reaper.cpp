#include "platform/process/reaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::process {
namespace {

// waitid()'s id type for a pidfd (P_PIDFD, Linux 5.4), which older C libraries do not name.
constexpr int kPidfdId = 3;

// Reaps `pid` if it has ended; true when it has (or is no child of ours any more).
bool reapNow(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        // ECHILD means there is nothing left to reap, which counts as done.
        if (errno != EINTR) return errno == ECHILD;
    }
}

// A small /proc file of `pid`, read whole; empty when it cannot be.
std::string procFile(pid_t pid, const char* name) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd) return text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<long> number(std::string_view text) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

// Field `index` of `pid`'s stat line counted from its state (0: state, 1: parent, 3: session),
// read after the command's closing parenthesis, which the command itself may contain; none once
// it is gone.
std::optional<pid_t> statField(pid_t pid, int index) {
    const std::string stat = procFile(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    for (int i = 0;; ++i) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        if (i == index) break;
        rest.remove_prefix(std::min(rest.find(' '), rest.size()));
    }
    auto value = number(rest);
    if (!value) return std::nullopt;
    return static_cast<pid_t>(*value);
}

std::optional<pid_t> parentOf(pid_t pid) {
    return statField(pid, 1);
}

// The real user ID of `pid`, the first on its "Uid:" line.
std::optional<uid_t> realUserOf(pid_t pid) {
    const std::string status = procFile(pid, "status");
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(status).substr(at + 5);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    auto uid = number(rest);
    if (!uid || *uid < 0) return std::nullopt;
    return static_cast<uid_t>(*uid);
}

// Our children now, by a walk of /proc.
std::vector<pid_t> childrenOfOurs() {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) throw std::system_error(errno, std::generic_category(), "opendir /proc");
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        auto pid = number(entry->d_name);
        if (!pid || *pid <= 0 || *pid == self) continue;
        if (parentOf(static_cast<pid_t>(*pid)) == self)
            children.push_back(static_cast<pid_t>(*pid));
    }
    ::closedir(proc);
    return children;
}

}  // namespace

void becomeSubreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "prctl PR_SET_CHILD_SUBREAPER");
}

UniqueFd openPidfd(pid_t pid) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) throw std::system_error(errno, std::generic_category(), "pidfd_open");
    return fd;
}

bool reapBy(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Tried before the deadline is looked at, so a child that has ended is reaped even when
        // the deadline has passed.
        if (reapNow(pid)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // A pidfd becomes readable when its process ends.
        pollfd p{pidfd, POLLIN, 0};
        // left was rounded down, so with 2.7 ms remaining poll gets 3 and does not wake just short
        // of the deadline. The cap keeps the value within int; the loop polls again after it.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (r < 0 && errno != EINTR) return reapNow(pid);
    }
}

Reaper::Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

// stopping_ is set before the write, so the woken thread sees it. The join comes before the
// members the thread uses are destroyed.
Reaper::~Reaper() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

bool Reaper::holds(long owner) {
    std::lock_guard lock(mutex_);
    // Reaping first keeps the answer current even if the thread has not run yet.
    std::erase_if(children_, [](const Child& c) { return reapNow(c.pid); });
    return std::any_of(children_.begin(), children_.end(),
                       [&](const Child& c) { return c.owner == owner; });
}

void Reaper::track(pid_t pid) {
    std::lock_guard lock(mutex_);
    tracked_.push_back(pid);
}

void Reaper::untrack(pid_t pid) {
    std::lock_guard lock(mutex_);
    std::erase(tracked_, pid);
}

std::size_t Reaper::endOrphans(uid_t uid, std::chrono::milliseconds grace) {
    if (uid == 0) return 0;  // root's children are the program's own
    std::lock_guard sweeping(sweepMutex_);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::size_t count = 0;
    std::vector<std::pair<pid_t, UniqueFd>> killed;
    // What a killed orphan had started comes to us only once it has ended, and one that forks
    // as fast as it can always has a newer self: looked for again after each round is reaped,
    // until a look finds none of the user's, or the grace is spent.
    for (;;) {
        const std::size_t found = killOrphans(uid, killed);
        count += found;
        std::erase_if(killed, [&](auto& k) { return reapBy(k.first, k.second.get(), deadline); });
        if (!killed.empty() || found == 0) break;  // stuck (handed over below), or none left
        if (std::chrono::steady_clock::now() >= deadline) {
            // Out of time with more coming: the latest are killed and held, so that holds()
            // keeps the user's next session back until they too are gone.
            count += killOrphans(uid, killed);
            break;
        }
    }
    for (auto& [pid, pidfd] : killed)
        adopt(pid, std::move(pidfd), static_cast<long>(uid));
    return count;
}

std::size_t Reaper::killOrphans(uid_t uid, std::vector<std::pair<pid_t, UniqueFd>>& killed) {
    const std::size_t before = killed.size();
    for (pid_t pid : childrenOfOurs()) {
        // Still in the session of a child we track (one that calls setsid never is again): part
        // of that live session, not something left behind.
        const auto session = statField(pid, 3);
        {
            std::lock_guard lock(mutex_);
            const auto isTracked = [&](pid_t p) {
                return std::find(tracked_.begin(), tracked_.end(), p) != tracked_.end();
            };
            const bool known = isTracked(pid) || (session && isTracked(*session)) ||
                               std::any_of(children_.begin(), children_.end(),
                                           [&](const Child& c) { return c.pid == pid; });
            if (known) continue;
        }
        // The pidfd first, then whether it is still a child of ours: a tracked child that its
        // caller reaped meanwhile may have left its number to anyone's process.
        UniqueFd pidfd;
        try {
            pidfd = openPidfd(pid);
        } catch (const std::system_error&) {
            continue;  // gone, and reaped by whoever waited for it
        }
        siginfo_t info{};
        if (::waitid(static_cast<idtype_t>(kPidfdId), static_cast<id_t>(pidfd.get()), &info,
                     WEXITED | WNOHANG | WNOWAIT) != 0)
            continue;  // not ours
        if (realUserOf(pid) != uid) continue;
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        killed.emplace_back(pid, std::move(pidfd));
    }
    return killed.size() - before;
}

void Reaper::adopt(pid_t pid, UniqueFd pidfd, long owner) {
    if (reapNow(pid)) return;
    std::lock_guard lock(mutex_);
    children_.push_back({pid, std::move(pidfd), owner});
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // Without a thread the child is reaped with the next one handed over, or by whoever
            // inherits it.
        }
    }
    // A thread already asleep in poll does not know the new pidfd; this wakes it to rebuild its
    // set.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void Reaper::run() {
    std::vector<pollfd> polled;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // An ended child must leave the list before the next poll, since its pidfd stays
            // readable and would make the loop spin.
            std::erase_if(children_, [](const Child& c) { return reapNow(c.pid); });
            // The descriptors are copied so that the lock is free while poll sleeps, and adopt()
            // and holds() need not wait.
            polled.assign(1, pollfd{wake_.get(), POLLIN, 0});
            for (const auto& c : children_)
                polled.push_back({c.pidfd.get(), POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) return;
        std::uint64_t count = 0;
        // Resets the eventfd. It is non-blocking, so when a pidfd caused the wakeup the read fails
        // at once instead of hanging.
        [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
    }
}

}  // namespace platform::process
