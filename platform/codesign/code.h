#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/codesign/requirement.h"
#include "platform/fs/fd.h"

namespace platform::codesign {

// A running process, held through its /proc/<pid> directory from the moment this is made: every
// later question asks that same process, and once it has exited every question fails, even when
// its pid has been given to another process since.
class RunningProcess {
  public:
    // Throws CodeSignError(noCode) when `pid` names no running process.
    explicit RunningProcess(pid_t pid);

    pid_t pid() const { return pid_; }
    int directory() const { return directory_.get(); }

    // The status of the file the process runs now (what /proc/<pid>/exe leads to). Throws
    // CodeSignError(changedOnDisk) once the process has exited or when it runs no file.
    struct stat executableStatus() const;

  private:
    pid_t pid_;
    UniqueFd directory_;
};

// Whether two statuses are of one file in one state: the same device and inode, size, and
// modification and change times; what a file holds cannot change without one of them moving.
bool sameState(const struct stat& a, const struct stat& b);

// Throws CodeSignError(changedOnDisk) when `running`, the status of the file that `process` runs,
// is of a file that has been deleted, or when the path the process was started from, looked up
// from the process's own root and mount namespace, now names another file (replaced after the
// start). Returns what it looked up, for stillUnchangedOnDisk().
std::string checkUnchangedOnDisk(const RunningProcess& process, const struct stat& running);

// The same check again, without reading the path anew: true when `lookedUp`, returned by an
// earlier checkUnchangedOnDisk() of this process, still leads to `running` and the file is not
// deleted. Meant for a file whose status (device, inode, size, modification and change times)
// is unchanged since that check: a file cannot be deleted, renamed or replaced by another at its
// name without its change time moving, so what this adds is what its name does not show (a mount
// over the path, another root of the process). False means: check afresh, since the path the
// link names may have moved (a directory above it renamed).
bool stillUnchangedOnDisk(const RunningProcess& process, const std::string& lookedUp,
                          const struct stat& running);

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
    // The same for a process already held.
    static Code ofProcess(std::shared_ptr<const RunningProcess> process);

    int fd() const { return fd_.get(); }
    // The file's status, taken once when it was opened.
    const struct stat& status() const { return status_; }

    // For the code of a process: throws CodeSignError(changedOnDisk) when the file the process
    // runs has been deleted, or its path, looked up from the process's own root and mount
    // namespace, now names another file (replaced after the start). Static code has nothing to
    // compare with and always passes.
    void checkUnchangedOnDisk() const;

  private:
    Code(UniqueFd fd, const struct stat& status, std::shared_ptr<const RunningProcess> process)
        : fd_(std::move(fd)), status_(status), process_(std::move(process)) {}
    UniqueFd fd_;
    struct stat status_ {};
    // So that every look-up asks the same process; none for static code.
    std::shared_ptr<const RunningProcess> process_;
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
    // Whether the remembered verification of the file with status `file` meets `requirement`,
    // without opening or reading the file: none when no verification of it, as it is now, is
    // remembered, and verify() must decide.
    std::optional<bool> meets(const struct stat& file, const Requirement& requirement);

  private:
    struct Key {
        dev_t device;
        ino_t inode;
        auto operator<=>(const Key&) const = default;
    };
    struct Entry {
        struct stat status;  // as it was verified
        SigningInfo info;
        Digest leafHash;  // of info.signer, so a requirement is checked without hashing
        std::uint64_t lastUse;
    };

    std::mutex mutex_;
    std::size_t capacity_;
    std::uint64_t clock_ = 0;
    std::map<Key, Entry> entries_;
};

}  // namespace platform::codesign
