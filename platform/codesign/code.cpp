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

UniqueFd openRegular(const std::string& path, const std::string& what) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the caller.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw CodeSignError(Kind::noCode, what + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw CodeSignError(Kind::noCode, what + ": not a regular file");
    return fd;
}

std::string procExe(pid_t pid) {
    return "/proc/" + std::to_string(pid) + "/exe";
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
    return Code(openRegular(mainExecutable(path).string(), "code " + path.string()), 0);
}

Code Code::ofProcess(pid_t pid) {
    if (pid <= 0) throw CodeSignError(Kind::noCode, "no process " + std::to_string(pid));
    return Code(openRegular(procExe(pid), "process " + std::to_string(pid)), pid);
}

void Code::checkUnchangedOnDisk() const {
    if (pid_ == 0) return;
    struct stat running = statOf(fd_.get());
    if (running.st_nlink == 0) throw CodeSignError(Kind::changedOnDisk, "executable deleted");
    // The link names the path the process was started from; it must still lead to the file
    // the process runs. A deleted file reads as "<path> (deleted)" and fails here too.
    char link[4096];
    ssize_t n = ::readlink(procExe(pid_).c_str(), link, sizeof link);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof link)
        throw CodeSignError(Kind::changedOnDisk, "executable path unreadable");
    struct stat onDisk {};
    if (::stat(std::string(link, static_cast<std::size_t>(n)).c_str(), &onDisk) != 0 ||
        onDisk.st_dev != running.st_dev || onDisk.st_ino != running.st_ino)
        throw CodeSignError(Kind::changedOnDisk, "executable replaced on disk");
}

SigningInfo verifySignature(const Code& code) {
    struct stat st = statOf(code.fd());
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
    // Read before the fstat: a change after this moment stamps a change time at or past it.
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0)
        throw std::system_error(errno, std::generic_category(), "clock_gettime");
    struct stat before = statOf(code.fd());
    Key key{before.st_dev, before.st_ino};
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(key);
        if (found != entries_.end()) {
            Entry& entry = found->second;
            if (entry.size == before.st_size && entry.modified == before.st_mtim &&
                entry.changed == before.st_ctim) {
                entry.lastUse = ++clock_;
                return entry.info;
            }
            entries_.erase(found);
        }
    }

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
