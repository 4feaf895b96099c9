#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "platform/codesign/requirement.h"
#include "platform/fs/fd.h"

namespace platform::codesign {

// An executable, opened once: every later check of it reads this same open file, so the file
// checked is the file that was found.
class Code {
  public:
    // Static code at a path: a regular file, or a bundle directory `<root>` whose main
    // executable is `<root>/Contents/MacOS/<name of root without its extension>` ("Foo.app" ->
    // "Contents/MacOS/Foo"). Throws CodeSignError(noCode) when the path names no such file.
    static Code atPath(const std::filesystem::path& path);

    // The file that atPath() opens for `path`, by the bundle rule above; not checked.
    static std::filesystem::path mainExecutable(const std::filesystem::path& path);

    // The executable that process `pid` runs, as /proc/<pid>/exe opens it: the very file the
    // process runs, in whatever mount namespace it was started. Throws CodeSignError(noCode)
    // when `pid` names no running process with an executable.
    static Code ofProcess(pid_t pid);

    int fd() const { return fd_.get(); }
    // The file's status, taken once when it was opened.
    const struct stat& status() const { return status_; }

    // For the code of a process: throws CodeSignError(changedOnDisk) when the file the process
    // runs has been deleted, or its path, looked up from the process's own root and mount
    // namespace, now names another file (replaced after the start). Static code has nothing to
    // compare with and always passes.
    void checkUnchangedOnDisk() const;

  private:
    Code(UniqueFd fd, const struct stat& status, UniqueFd process)
        : fd_(std::move(fd)), status_(status), process_(std::move(process)) {}
    UniqueFd fd_;
    struct stat status_ {};
    UniqueFd process_;  // /proc/<pid> of the process, so every look-up asks the same one; empty
                        // for static code
};

// Reads and checks the appended signature. No caching. Throws CodeSignError(notSigned or
// invalidSignature) for code that is not validly signed, std::system_error for read errors.
SigningInfo verifySignature(const Code& code);

// Verification with memory: a signature verified for an executable is reused while the file's
// device, inode, size, modification and change times (to the nanosecond) stay as they were, so
// a repeated check of an unchanged executable costs an fstat instead of a hash. A file whose
// change time is not yet in the past (it might change again within the same clock tick) is
// verified afresh every time. Holds at most `capacity` executables, dropping the least recently
// used. Safe to use from several threads.
class VerifiedSignatures {
  public:
    explicit VerifiedSignatures(std::size_t capacity = 64);
    SigningInfo verify(const Code& code);

  private:
    struct Key {
        dev_t device;
        ino_t inode;
        auto operator<=>(const Key&) const = default;
    };
    struct Entry {
        off_t size;
        timespec modified;
        timespec changed;
        SigningInfo info;
        std::uint64_t lastUse;
    };

    std::mutex mutex_;
    std::size_t capacity_;
    std::uint64_t clock_ = 0;
    std::map<Key, Entry> entries_;
};

}  // namespace platform::codesign
