#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/fd.h"

namespace platform::process {

// A pidfd for `pid`, a child of ours not yet reaped (so the number cannot have been reused).
// Throws std::system_error.
UniqueFd openPidfd(pid_t pid);

// Waits until the child behind `pidfd` has ended or the deadline passed, then reaps it if it
// has; true once reaped. Never blocks past the deadline.
bool reapBy(pid_t pid, int pidfd, std::chrono::steady_clock::time_point deadline);

// Makes this process the reaper of every orphan among its descendants (PR_SET_CHILD_SUBREAPER):
// what a child starts and leaves behind stays a child of ours, to end and reap, instead of
// going to init out of reach. Throws std::system_error.
void becomeSubreaper();

// Takes over children that were killed but have not ended (a process stuck in the kernel, say
// on a file system that never answers, ends only when that wait does) and reaps each whenever
// it ends, so that no caller ever waits on one. Its thread starts with the first child handed
// over and sleeps in poll until one ends; destruction wakes and joins it at once, leaving
// children that are still there to whoever inherits them when this process exits.
//
// In a subreaper it also ends the orphans that a user's processes left with us: children we
// never started ourselves, told apart from the ones a caller waits for through track().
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

    // A child that a caller waits for (and reaps) itself: endOrphans() leaves it alone until
    // untrack(). Call before the child can run as anyone else.
    void track(pid_t pid);
    void untrack(pid_t pid);
    // Kills every child of this process running as `uid` (its real user ID) that is not
    // tracked: orphans of that user's processes, which came to us as their subreaper, and, as
    // each ends and what it started comes to us in turn, those too, until none is left. Reaps
    // those that end within `grace`, and adopts the rest under owner `uid`, so that holds(uid)
    // stays true while any lives. Returns how many it killed. Never blocks past `grace`.
    std::size_t endOrphans(uid_t uid, std::chrono::milliseconds grace);

  private:
    struct Child {
        pid_t pid;
        UniqueFd pidfd;
        long owner;
    };
    void run();
    // One look: kills the user's untracked children of ours now, adding them to `killed`; how
    // many.
    std::size_t killOrphans(uid_t uid, std::vector<std::pair<pid_t, UniqueFd>>& killed);

    UniqueFd wake_;  // eventfd: a new child, or stop
    std::mutex mutex_;
    std::mutex sweepMutex_;  // one endOrphans() at a time
    std::vector<Child> children_;
    std::vector<pid_t> tracked_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace platform::process
