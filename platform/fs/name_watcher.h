#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fs/fd.h"

namespace platform::fs {

// Calls `changed` on a thread of its own whenever the kernel (inotify) reports something done to
// `file` through its directory: created, written, removed, renamed over or away, its owner or
// mode changed; and again every `retry` for as long as `changed` last answered false (it could
// not take the news yet). An edit made in several steps (truncated, then written) is one call:
// made once `settle` passes with nothing more done, and no later than four times that after the
// first step. Sleeps in poll otherwise, so a file nobody touches costs no wake-up.
// What its directory's watch cannot see (the directory itself replaced) is left to whoever
// reads the file anyway. `changed` must not throw.
class NameWatcher {
  public:
    // Throws std::system_error when the directory cannot be watched (missing, no inotify).
    NameWatcher(std::filesystem::path file, std::function<bool()> changed,
                std::chrono::milliseconds retry,
                std::chrono::milliseconds settle = std::chrono::milliseconds(250));
    // Wakes the thread and waits for it: after this returns, `changed` is not called again.
    ~NameWatcher();
    NameWatcher(const NameWatcher&) = delete;
    NameWatcher& operator=(const NameWatcher&) = delete;

  private:
    void run();
    // Reads what the kernel queued: whether any of it concerns the file (or the watch ended).
    bool drain();

    std::string name_;
    std::function<bool()> changed_;
    std::chrono::milliseconds retry_;
    std::chrono::milliseconds settle_;
    UniqueFd inotify_;
    UniqueFd stop_;  // eventfd
    bool watching_ = true;
    std::thread thread_;
};

}  // namespace platform::fs
