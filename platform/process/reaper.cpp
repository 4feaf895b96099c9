/*
 * Reaps children through pidfds, which poll can watch, so that callers need not block in waitpid.
 * reapBy waits for one child up to a deadline; a child still there afterwards can be handed to a
 * Reaper, whose thread polls the pidfds it holds together with an eventfd. mutex_ guards children_
 * and stopping_, and a write to wake_ makes the thread look at both again.
 */
#include "platform/process/reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform::process {
namespace {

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

}  // namespace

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
