#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/fd.h"

namespace platform::process {

// A pidfd for `pid`, a child of ours not yet reaped (so the number cannot have been reused).
// Throws std::system_error.
UniqueFd openPidfd(pid_t pid);

// Waits until the child behind `pidfd` has ended or the deadline passed, then reaps it if it
// has; true once reaped. Never blocks past the deadline.
bool reapBy(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline);

// Takes over children that were killed but have not ended (a process stuck in the kernel, say
// on a file system that never answers, ends only when that wait does) and reaps each whenever
// it ends, so that no caller ever waits on one. Its thread starts with the first child handed
// over and sleeps in poll until one ends; destruction wakes and joins it at once, leaving
// children that are still there to whoever inherits them when this process exits.
class Reaper {
  public:
    Reaper();
    ~Reaper();
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // `pid` must already have been sent SIGKILL. Never blocks. `owner` says whose it is (a user
    // ID, say), for holds().
    void adopt(pid_t pid, UniqueFd pidfd, long owner = -1);
    // Whether a child of `owner` handed over has not ended yet.
    bool holds(long owner);

  private:
    struct Child {
        pid_t pid;
        UniqueFd pidfd;
        long owner;
    };
    void run();

    UniqueFd wake_;  // eventfd: a new child, or stop
    std::mutex mutex_;
    std::vector<Child> children_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace platform::process
