#pragma once

#include <filesystem>
#include <memory>

#include "platform/fs/fd.h"

namespace platform::fs {

class FileWatchGroup;

// Learns from the kernel (inotify) whether a file may have changed, so that what was read from
// it can be reused until it does: anything done to its name in its directory (created, removed,
// renamed or replaced), to its content, owner or mode, or to the directory itself. Changes that
// the kernel does not report this way (a mount over the file or its directory, a symbolic link
// higher up its path pointed elsewhere) are not seen; only the owners of those directories can
// make them.
// Where the watch cannot be set (no such directory yet, no inotify), every question answers
// "changed". Not safe for concurrent use; callers serialise (watches of one group may be asked
// from different threads).
class FileWatch {
  public:
    // Sharing the descriptor of `group` with the group's other watches; with none, with an
    // inotify descriptor of its own.
    explicit FileWatch(std::filesystem::path file, std::shared_ptr<FileWatchGroup> group = nullptr);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // True on the first call and whenever the file may have changed since the previous call;
    // the caller then reads the file afresh, after this returns. Costs one system call while
    // nothing changed, however many watches share the group. Never throws.
    bool changed() noexcept;

  private:
    friend class FileWatchGroup;
    struct Member;
    std::shared_ptr<FileWatchGroup> group_;
    Member* member_;  // owned by the group
};

// One inotify descriptor for several watches: whichever watch asks reads what the kernel queued
// for all of them and keeps each one's share, so files read at every decision cost one system
// call together while none of them changes. Safe to share between threads.
class FileWatchGroup {
  public:
    FileWatchGroup();
    ~FileWatchGroup();
    FileWatchGroup(const FileWatchGroup&) = delete;
    FileWatchGroup& operator=(const FileWatchGroup&) = delete;

  private:
    friend class FileWatch;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::fs
