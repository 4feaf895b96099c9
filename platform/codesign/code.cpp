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
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw CodeSignError(Kind::noCode, what + ": not a regular file");
    return fd;
}

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool operator<(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

std::filesystem::path Code::mainExecutable(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path;
    std::filesystem::path root = path.has_filename() ? path : path.parent_path();
    return root / "Contents" / "MacOS" / root.stem();
}

Code Code::atPath(const std::filesystem::path& path) {
    struct stat st {};
    UniqueFd fd = openRegular(AT_FDCWD, mainExecutable(path).c_str(), "code " + path.string(), st);
    return Code(std::move(fd), st, UniqueFd());
}

Code Code::ofProcess(pid_t pid) {
    const std::string what = "process " + std::to_string(pid);
    if (pid <= 0) throw CodeSignError(Kind::noCode, "no " + what);
    UniqueFd process(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!process) throw CodeSignError(Kind::noCode, what + ": " + std::strerror(errno));
    struct stat st {};
    UniqueFd fd = openRegular(process.get(), "exe", what, st);
    return Code(std::move(fd), st, std::move(process));
}

void Code::checkUnchangedOnDisk() const {
    if (!process_) return;
    if (status_.st_nlink == 0) throw CodeSignError(Kind::changedOnDisk, "executable deleted");
    // The link names the path the process was started from, as the process sees it; looked up
    // through the process's root (which also enters its mount namespace) it must still lead to
    // the file the process runs. A deleted file reads as "<path> (deleted)" and fails here too.
    char link[4096 + 5] = "root";
    ssize_t n = ::readlinkat(process_.get(), "exe", link + 4, sizeof link - 5);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link - 5 || link[4] != '/')
        throw CodeSignError(Kind::changedOnDisk, "executable path unreadable");
    link[4 + n] = '\0';
    struct stat onDisk {};
    if (::fstatat(process_.get(), link, &onDisk, 0) != 0 || onDisk.st_dev != status_.st_dev ||
        onDisk.st_ino != status_.st_ino)
        throw CodeSignError(Kind::changedOnDisk, "executable replaced on disk");
}

SigningInfo verifySignature(const Code& code) {
    const struct stat& st = code.status();
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxCodeSize + kMaxBlockSize + kTrailerSize)
        throw CodeSignError(Kind::invalidSignature, "code too large to verify");
    std::optional<AppendedSignature> appended = readAppendedSignature(code.fd(), size);
    if (!appended) throw CodeSignError(Kind::notSigned, "code is not signed");
    SigningInfo info{appended->block.identifier, appended->block.publicKey,
                     sha256(code.fd(), appended->codeLength)};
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
        std::lock_guard lock(mutex_);
        auto found = entries_.find(Key{opened.st_dev, opened.st_ino});
        if (found != entries_.end()) {
            Entry& entry = found->second;
            if (entry.size == opened.st_size && entry.modified == opened.st_mtim &&
                entry.changed == opened.st_ctim) {
                entry.lastUse = ++clock_;
                return entry.info;
            }
            entries_.erase(found);
        }
    }

    // Read before the fstat: a change after this moment stamps a change time at or past it.
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        throw std::system_error(errno, std::generic_category(), "clock_gettime");
    struct stat before = statOf(code.fd());
    if (before.st_size != opened.st_size || !(before.st_mtim == opened.st_mtim) ||
        !(before.st_ctim == opened.st_ctim))
        throw CodeSignError(Kind::changedOnDisk, "code changed since it was opened");
    Key key{before.st_dev, before.st_ino};

    SigningInfo info = verifySignature(code);

    struct stat after = statOf(code.fd());
    if (after.st_size != before.st_size || !(after.st_mtim == before.st_mtim) ||
        !(after.st_ctim == before.st_ctim))
        throw CodeSignError(Kind::changedOnDisk, "code changed while being verified");
    if (capacity_ == 0 || !(before.st_ctim < now)) return info;

    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity_ && entries_.find(key) == entries_.end()) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.lastUse < oldest->second.lastUse) oldest = it;
        entries_.erase(oldest);
    }
    entries_.insert_or_assign(
        key, Entry{before.st_size, before.st_mtim, before.st_ctim, info, ++clock_});
    return info;
}

}  // namespace platform::codesign
