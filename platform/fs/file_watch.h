#pragma once

#include <filesystem>

#include "platform/fs/fd.h"

namespace platform::fs {

// Learns from the kernel (inotify) whether a file may have changed, so that what was read from
// it can be reused until it does: anything done to its name in its directory (created, removed,
// renamed or replaced), to its content, owner or mode, or to the directory itself. Changes that
// the kernel does not report this way (a mount over the file or its directory, a symbolic link
// higher up its path pointed elsewhere) are not seen; only the owners of those directories can
// make them.
// Where the watch cannot be set (no such directory yet, no inotify), every question answers
// "changed". Not safe for concurrent use; callers serialise.
class FileWatch {
  public:
    explicit FileWatch(std::filesystem::path file);

    // True on the first call and whenever the file may have changed since the previous call;
    // the caller then reads the file afresh, after this returns. Costs one system call while
    // nothing changed. Never throws.
    bool changed() noexcept;

  private:
    bool arm() noexcept;

    std::filesystem::path file_;
    std::filesystem::path name_;
    UniqueFd inotify_;
    int directoryWatch_ = -1;
};

}  // namespace platform::fs
