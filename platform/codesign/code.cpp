/*
 * Opens an executable by path or through a process's /proc directory, verifies the signature
 * appended to it and remembers the result. The Code factories open the file once and take its
 * status from the descriptor, and verifySignature() reads through that same descriptor.
 * VerifiedSignatures puts a map in front of this, keyed by device and inode and guarded by a mutex
 * that is released while a file is hashed. A remembered result counts only while the file's status
 * equals the one it was verified under.
 */
#include "platform/codesign/code.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/codesign/ed25519.h"
#include "platform/codesign/errors.h"

namespace platform::codesign {
namespace {

using Kind = CodeSignError::Kind;

struct stat statOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
    return st;
}

// Opens `path` (relative to `directory`) as a regular file and takes its status.
UniqueFd openRegular(int directory, const char* path, const std::string& what, struct stat& st) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the caller.
    UniqueFd fd(::openat(directory, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw CodeSignError(Kind::noCode, what + ": " + std::strerror(errno));
    // The type is checked on the descriptor, not the path, so the status describes the file that
    // was really opened.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw CodeSignError(Kind::noCode, what + ": not a regular file");
    return fd;
}

bool operator<(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::filesystem::path Code::mainExecutable(const std::filesystem::path& path) {
    struct stat st {};
    // A path that cannot be examined is returned unchanged, which leaves it to the later open to
    // report the error.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
    // A trailing slash leaves no file name: "/a/Foo.app/" becomes "/a/Foo.app" here, so that
    // stem() gives "Foo" and not an empty name.
    std::filesystem::path root = path.has_filename() ? path : path.parent_path();
    return root / "Contents" / "MacOS" / root.stem();
}

Code Code::atPath(const std::filesystem::path& path) {
    struct stat st {};
    UniqueFd fd = openRegular(AT_FDCWD, mainExecutable(path).c_str(), "code " + path.string(), st);
    // The null process marks static code, for which checkUnchangedOnDisk() does nothing.
    return Code(std::move(fd), st, nullptr);
}

RunningProcess::RunningProcess(pid_t pid) : pid_(pid) {
    if (pid <= 0) throw CodeSignError(Kind::noCode, "no process " + std::to_string(pid));
    directory_.reset(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory_)
        throw CodeSignError(Kind::noCode,
                            "process " + std::to_string(pid) + ": " + std::strerror(errno));
}

struct stat RunningProcess::executableStatus() const {
    // Through the held directory: a process that has exited fails here, whoever has its pid now.
    struct stat st {};
    // Flag 0 follows the "exe" link, so this is the status of the executable and not of the link.
    if (::fstatat(directory_.get(), "exe", &st, 0) != 0)
        throw CodeSignError(Kind::changedOnDisk,
                            "process " + std::to_string(pid_) +
                                " has exited or runs no file: " + std::strerror(errno));
    return st;
}

namespace {

// Inode numbers are unique only within one file system, so the device has to match as well.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The change time matters beside the modification time: a program can set the latter back with
// utimensat(), but not the former.
bool sameState(const struct stat& a, const struct stat& b) {
    const auto same = [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return sameFile(a, b) && a.st_size == b.st_size && same(a.st_mtim, b.st_mtim) &&
           same(a.st_ctim, b.st_ctim);
}

std::string checkUnchangedOnDisk(const RunningProcess& process, const struct stat& running) {
    if (running.st_nlink == 0) throw CodeSignError(Kind::changedOnDisk, "executable deleted");
    // The link names the path the process was started from, as the process sees it; looked up
    // through the process's root (which also enters its mount namespace) it must still lead to
    // the file the process runs. A deleted file reads as "<path> (deleted)" and fails here too.
    char link[4096 + 5] = "root";
    // The target is read in right behind "root": "/usr/bin/a" gives "root/usr/bin/a", a path
    // relative to the process directory. One byte is kept back because readlinkat() writes no
    // terminator.
    ssize_t n = ::readlinkat(process.directory(), "exe", link + 4, sizeof link - 5);
    // A result that fills all the room may have been cut short, so it is refused rather than
    // looked up.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link - 5 || link[4] != '/')
        throw CodeSignError(Kind::changedOnDisk, "executable path unreadable");
    link[4 + n] = '\0';
    struct stat onDisk {};
    if (::fstatat(process.directory(), link, &onDisk, 0) != 0 || !sameFile(onDisk, running))
        throw CodeSignError(Kind::changedOnDisk, "executable replaced on disk");
    return std::string(link, static_cast<std::size_t>(4 + n));
}

bool stillUnchangedOnDisk(const RunningProcess& process, const std::string& lookedUp,
                          const struct stat& running) {
    struct stat onDisk {};
    // An empty `lookedUp`, as before any full check, fails the prefix test. A failed look-up also
    // answers false instead of throwing, which sends the caller to the full check.
    return running.st_nlink != 0 && lookedUp.starts_with("root/") &&
           ::fstatat(process.directory(), lookedUp.c_str(), &onDisk, 0) == 0 &&
           sameFile(onDisk, running);
}

Code Code::ofProcess(pid_t pid) {
    return ofProcess(std::make_shared<const RunningProcess>(pid));
}

Code Code::ofProcess(std::shared_ptr<const RunningProcess> process) {
    struct stat st {};
    UniqueFd fd =
        openRegular(process->directory(), "exe", "process " + std::to_string(process->pid()), st);
    return Code(std::move(fd), st, std::move(process));
}

void Code::checkUnchangedOnDisk() const {
    if (process_) (void)codesign::checkUnchangedOnDisk(*process_, status_);
}

SigningInfo verifySignature(const Code& code) {
    const struct stat& st = code.status();
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Checked before anything is read, so the size of the file bounds the work of hashing.
    if (size > kMaxCodeSize + kMaxBlockSize + kTrailerSize)
        throw CodeSignError(Kind::invalidSignature, "code too large to verify");
    std::optional<AppendedSignature> appended = readAppendedSignature(code.fd(), size);
    if (!appended) throw CodeSignError(Kind::notSigned, "code is not signed");
    SigningInfo info{appended->block.identifier, appended->block.publicKey,
                     sha256(code.fd(), appended->codeLength)};
    // The signed message is built from both hash and identifier, so changing either makes this
    // fail. The key comes from the block itself: success shows that its holder signed the code,
    // and whether that signer is acceptable is left to a Requirement.
    if (!verifyEd25519(info.signer, signedMessage(info.cdhash, info.identifier),
                       appended->block.signature))
        throw CodeSignError(Kind::invalidSignature, "signature does not verify");
    return info;
}

VerifiedSignatures::VerifiedSignatures(std::size_t capacity) : capacity_(capacity) {}

SigningInfo VerifiedSignatures::verify(const Code& code) {
    // The status taken when the code was opened: a remembered verification holds for it.
    const struct stat& opened = code.status();
    {
        // Held for the look-up only, so a long hash does not block other threads. Two threads may
        // therefore verify the same file at once, and the later one overwrites the entry.
        std::lock_guard lock(mutex_);
        auto found = entries_.find(Key{opened.st_dev, opened.st_ino});
        if (found != entries_.end()) {
            Entry& entry = found->second;
            if (sameState(entry.status, opened)) {
                entry.lastUse = ++clock_;
                return entry.info;
            }
            // Same inode but another state: the old result no longer describes this file.
            entries_.erase(found);
        }
    }

    // Read before the fstat: a change after this moment stamps a change time at or past it.
    timespec now{};
    // The coarse clock ticks as file time stamps commonly do. A finer clock could already be past
    // a change time whose tick is still running.
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        throw std::system_error(errno, std::generic_category(), "clock_gettime");
    struct stat before = statOf(code.fd());
    // Ties the result to the status that callers got from the Code, not just to the descriptor's
    // present state.
    if (!sameState(before, opened))
        throw CodeSignError(Kind::changedOnDisk, "code changed since it was opened");
    Key key{before.st_dev, before.st_ino};

    SigningInfo info = verifySignature(code);

    // The hash reads the file piece by piece, so a write in between could mix two contents; equal
    // statuses on both sides rule that out.
    struct stat after = statOf(code.fd());
    if (!sameState(after, before))
        throw CodeSignError(Kind::changedOnDisk, "code changed while being verified");
    // Strictly earlier is required: with `now` at 10.004 s, a change time of 10.000 is remembered,
    // but one of 10.004 is not, as another write in that tick would leave the same stamp. The
    // result itself is still returned.
    if (capacity_ == 0 || !(before.st_ctim < now)) return info;

    const Digest leafHash = info.leafHash();
    std::lock_guard lock(mutex_);
    // Replacing an entry does not grow the map, so only a new key evicts. With capacity 2 and last
    // uses 5 and 9, the entry with 5 goes. Capacity is not zero here, so a full map has a first
    // element to start from.
    if (entries_.size() >= capacity_ && entries_.find(key) == entries_.end()) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        entries_.erase(oldest);
    }
    entries_.insert_or_assign(key, Entry{before, info, leafHash, ++clock_});
    return info;
}

std::optional<bool> VerifiedSignatures::meets(const struct stat& file,
                                              const Requirement& requirement) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(Key{file.st_dev, file.st_ino});
    if (found == entries_.end()) return std::nullopt;
    Entry& entry = found->second;
    // The outdated entry is left in place; verify() removes it when it next meets that file.
    if (!sameState(entry.status, file)) return std::nullopt;
    entry.lastUse = ++clock_;
    // Evaluated under the lock, since `entry` refers into the map and another thread could erase
    // it.
    return requirement.satisfiedBy(entry.info, entry.leafHash);
}

}  // namespace platform::codesign
