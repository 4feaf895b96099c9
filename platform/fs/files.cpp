/*
 * Wraps POSIX file calls so that a failure surfaces as std::system_error carrying errno and the
 * path. Replacing a file goes through a temporary in the target's own directory: it gets its mode
 * and bytes, is synced if asked, and takes the target's name by rename, after which the directory
 * is synced too. The pattern of the temporary's name is what later lets leftovers of an
 * interrupted run be listed and removed. The functions share no state but errno, so a failed call
 * must reach fail() before another call can overwrite it.
 */
#include "platform/fs/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/fs/fd.h"

namespace platform::fs {
namespace {

// Reads errno itself, so a caller that refuses for a reason of its own sets errno first, as
// readAll does with EFBIG.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(),
                            std::string(what) + " " + path.string());
}

// write may take fewer bytes than offered. The view shrinks by what was taken and the loop offers
// the rest; an interrupted call is repeated with nothing lost.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The name of every temporary of `path` up to the six characters mkstemp fills in.
std::string temporaryPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".";
}

// For "a.txt" the prefix is ".a.txt.", 7 characters, so just names of 13 match: ".a.txt.Ab3dE9"
// does, ".a.txt.old" does not.
bool isTemporaryOf(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

// A new file with `mode` beside `path`, under a hidden unique name, removed again unless kept.
class Temporary {
  public:
    Temporary(const std::filesystem::path& path, mode_t mode)
        : name_((path.parent_path() / temporaryPrefix(path)).string() + "XXXXXX"),
          fd_(::mkostemp(name_.data(), O_CLOEXEC)) {
        if (!fd_) fail("create", name_);
        // mkostemp creates the file with mode 0600 at most; fchmod sets the wanted mode without
        // the umask taking bits away.
        if (::fchmod(fd_.get(), mode) != 0) {
            // The destructor does not run for an object whose constructor throws, so the file is
            // unlinked here, with errno kept for the message.
            const int error = errno;
            ::unlink(name_.c_str());
            errno = error;
            fail("chmod", name_);
        }
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        if (!kept_) ::unlink(name_.c_str());
    }
    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    // Makes the bytes durable and closes the file.
    void sync() {
        // Closes as well, so fd() is of no use afterwards. Syncing before the rename keeps a crash
        // from leaving the final name on a file whose bytes never reached the disk.
        if (::fsync(fd_.get()) != 0) fail("fsync", name_);
        fd_.reset();
    }
    void close() { fd_.reset(); }
    // To be called once the temporary name is gone, by rename or unlink; otherwise the destructor
    // would unlink a name that no longer belongs to this object.
    void keep() { kept_ = true; }
    UniqueFd release() { return std::move(fd_); }

  private:
    // Must stay declared before fd_: members are initialised in this order, and mkostemp writes
    // the final name into this string.
    std::string name_;
    UniqueFd fd_;
    bool kept_ = false;
};

}  // namespace

// An fsync of a file does not cover its entry in the directory, so creating, renaming or removing
// a name needs this as well. An empty `dir`, the parent_path of a bare "a.txt", means the current
// directory.
void syncDirectory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) fail("fsync", dir);
}

std::string readFile(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) fail("open", path);
    return readAll(fd.get(), path, limit);
}

// Reads from the descriptor's current position and leaves it open for the caller. The size from
// fstat is just a first guess: a file may grow meanwhile, or report size 0 and still have content.
// A 10-byte file gets an 11-byte buffer: the first read fills 10, the second finds the end, and
// the result is cut to 10.
std::string readAll(int fd, const std::filesystem::path& path, std::size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("stat", path);
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) {
        errno = EFBIG;
        fail("read", path);
    }
    // Read straight into the result, one byte past the expected end to see the end of file.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    // One more than the limit, capped so that a limit of SIZE_MAX does not wrap to 0. With limit
    // 100 the buffer may reach 101 bytes, and filling the last one proves the file too large.
    const std::size_t cap = std::min(limit, SIZE_MAX - 1) + 1;  // room to see a file past the limit
    std::size_t used = 0;
    for (;;) {
        // A full buffer must grow before the next read, since a read of 0 bytes returns 0 and
        // would pass for the end of the file.
        if (used == bytes.size()) {
            if (used > limit) {
                errno = EFBIG;
                fail("read", path);
            }
            // Grows by at least 16384 bytes and doubles once more than that is used: 1 byte
            // becomes 16385, then 32770, up to the cap.
            bytes.resize(std::min(cap, used + std::max<std::size_t>(used, 16384)));
        }
        ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read", path);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) {
        errno = EFBIG;
        fail("read", path);
    }
    bytes.resize(used);
    return bytes;
}

// lstat does not follow a final link, so a dangling symbolic link exists too. A failure of any
// kind, not just a missing name, gives false.
bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Gives `mode` to the last directory and `parentMode` to those created on the way; directories
// already there keep theirs. As each parent gets its mode before its child is made, `parentMode`
// must still let this process create entries in it.
void createDirectories(const std::filesystem::path& path, mode_t mode, mode_t parentMode) {
    struct stat st {};
    // The common case, a directory that is there already, costs one call.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    std::filesystem::path leaf = path.lexically_normal();
    if (!leaf.has_filename()) leaf = leaf.parent_path();  // "a/b/" names "a/b"
    std::filesystem::path partial;
    for (const auto& part : leaf) {
        if (part.empty()) continue;  // the trailing separator of "a/b/"
        partial /= part;
        const mode_t wanted = partial == leaf ? mode : parentMode;
        if (::mkdir(partial.c_str(), wanted) == 0) {
            // mkdir applies the umask; the caller asked for exactly this mode.
            if (::chmod(partial.c_str(), wanted) != 0) fail("chmod", partial);
            // Makes the new name durable in its parent before going one level deeper.
            syncDirectory(partial.parent_path());
        } else if (errno != EEXIST) {
            fail("mkdir", partial);
        }
    }
    // EEXIST above is accepted whatever holds the name, and another process may have created the
    // directory first, so the result is checked once more: a regular file at `path` ends as
    // ENOTDIR.
    if (::stat(path.c_str(), &st) != 0) fail("stat", path);
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        fail("mkdir", path);
    }
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
    createDirectories(path, mode, mode);
}

// Until the rename, a failure leaves the old file untouched and removes the temporary. A failure
// to sync the directory afterwards throws although the new content is already in place. A symbolic
// link at `path` is itself replaced, not its target.
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                     Existing existing, Durability durability) {
    const bool durable = durability == Durability::Durable;
    Temporary temporary(path, mode);
    struct stat old {};
    if (existing == Existing::KeepOwnerAndMode && ::lstat(path.c_str(), &old) == 0 &&
        S_ISREG(old.st_mode)) {
        // Owner first: a change of owner clears set-id bits that the mode must then put back.
        if (::fchown(temporary.fd(), old.st_uid, old.st_gid) != 0) fail("chown", temporary.name());
        // The mask drops the file type bits: 0100640 becomes 0640.
        if (::fchmod(temporary.fd(), old.st_mode & 07777) != 0) fail("chmod", temporary.name());
    }
    writeAll(temporary.fd(), bytes, temporary.name());
    if (durable)
        temporary.sync();
    else
        temporary.close();
    if (::rename(temporary.name().c_str(), path.c_str()) != 0) fail("rename", path);
    temporary.keep();
    if (durable) syncDirectory(path.parent_path());
}

// The descriptor returned is open for reading and writing and refers to the file now at `path`,
// because a rename changes the name and not the inode.
UniqueFd replaceWithEmptyFile(const std::filesystem::path& path, mode_t mode) {
    Temporary temporary(path, mode);
    if (::fsync(temporary.fd()) != 0) fail("fsync", temporary.name());
    if (::rename(temporary.name().c_str(), path.c_str()) != 0) fail("rename", path);
    temporary.keep();
    syncDirectory(path.parent_path());
    return temporary.release();
}

// Newest first, with equal times ordered by path. A missing directory gives an empty list. Names
// are matched without regard to age, so a temporary still being written is listed as well.
std::vector<std::filesystem::path> staleTemporaries(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = temporaryPrefix(path);
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing) {
        if (errno == ENOENT) return {};
        fail("open", dir);
    }
    std::vector<std::pair<timespec, std::filesystem::path>> found;
    while (dirent* entry = ::readdir(listing.get())) {
        if (!isTemporaryOf(entry->d_name, prefix)) continue;
        struct stat st {};
        // Never through a link, and never a directory or anything else someone put there.
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        found.emplace_back(st.st_mtim, dir / entry->d_name);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec > b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec > b.first.tv_nsec;
        return a.second < b.second;
    });
    std::vector<std::filesystem::path> paths;
    for (auto& [time, name] : found)
        paths.push_back(std::move(name));
    return paths;
}

// Call it while nobody is writing `path`: a writer whose temporary is removed fails at its rename.
// A file already gone is skipped and not counted, and one sync at the end covers all removals.
std::size_t removeStaleTemporaries(const std::filesystem::path& path) {
    std::size_t removed = 0;
    for (const auto& temporary : staleTemporaries(path)) {
        if (::unlink(temporary.c_str()) != 0) {
            if (errno == ENOENT) continue;
            fail("remove", temporary);
        }
        ++removed;
    }
    if (removed > 0) syncDirectory(path.parent_path());
    return removed;
}

// Fails with EEXIST if the name is taken, even by a dangling link. Unlike the temporaries, the
// file gets `mode` less the umask, and nothing is synced.
void writeNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) fail("create", path);
    writeAll(fd.get(), bytes, path);
    // Closed by hand because some filesystems report a failed write only here; release() gives up
    // ownership first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0) fail("close", path);
}

void setMode(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) fail("chmod", path);
}

void removeFile(const std::filesystem::path& path, Durability durability) {
    if (::unlink(path.c_str()) != 0) fail("remove", path);
    if (durability == Durability::Durable) syncDirectory(path.parent_path());
}

// Fails with EEXIST rather than replace `to`; the message names `from` in that case too.
void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        fail("rename", from);
    syncDirectory(to.parent_path());
}

// Renames `path` to a free name beside it and returns that name. "state" with label "bad" becomes
// "state.bad-" plus the UTC time.
std::filesystem::path setAside(const std::filesystem::path& path, std::string_view label) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char stamp[32];
    if (::gmtime_r(&now, &utc) == nullptr ||
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
        errno = EINVAL;
        fail("time for", path);
    }
    const std::string base = path.string() + "." + std::string(label) + "-" + stamp;
    // The stamp counts whole seconds, so a second call within one may find the name taken; it then
    // tries "-2", "-3" and so on up to "-1000". Letting the rename detect the clash leaves no gap
    // between a check and the move.
    for (int n = 1;; ++n) {
        std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            syncDirectory(path.parent_path());
            return aside;
        }
        if (errno != EEXIST || n == 1000) fail("set aside", path);
    }
}

// Three results: nullopt if the file or its directory is missing, a refusal text with no
// descriptor, or an open descriptor with an empty refusal. The checks use fstat on what was
// opened, and the file is opened relative to the directory descriptor, so a name changed meanwhile
// cannot make them describe another object. O_NONBLOCK keeps the open from waiting on a FIFO
// without a writer.
std::optional<PrivateFile> openPrivateFile(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        if (errno == ENOENT) return std::nullopt;
        fail("open", dir);
    }
    PrivateFile file;
    file.fd.reset(::openat(directory.get(), path.filename().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.fd) {
        if (errno == ENOENT) return std::nullopt;
        // A link (ELOOP), a socket (ENXIO): not anything this process writes.
        if (errno == ELOOP || errno == ENXIO) {
            file.refusal = errno == ELOOP ? "a symbolic link" : "not a regular file";
            return file;
        }
        fail("open", path);
    }
    struct stat st {
    }, parent{};
    if (::fstat(file.fd.get(), &st) != 0) fail("stat", path);
    if (::fstat(directory.get(), &parent) != 0) fail("stat", dir);
    const uid_t self = ::geteuid();
    char octal[16];
    if (!S_ISREG(st.st_mode)) {
        file.refusal = "not a regular file";
    } else if (st.st_uid != self) {
        file.refusal = "owned by uid " + std::to_string(st.st_uid);
    } else if ((st.st_mode & 07777) != mode) {
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        file.refusal = std::string("mode ") + octal;
    } else if (st.st_nlink != 1) {
        file.refusal = std::to_string(st.st_nlink) + " names (hard links)";
    } else if (parent.st_uid != self || (parent.st_mode & 022) != 0) {
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(parent.st_mode & 07777));
        file.refusal = "in a directory others may write to (uid " + std::to_string(parent.st_uid) +
                       ", mode " + octal + ")";
    }
    if (!file.refusal.empty()) file.fd.reset();
    return file;
}

// Tries a plain rename first and copies just when the two paths lie on different filesystems
// (EXDEV). An existing `to` is never replaced either way.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) fail("stat", from);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        fail("move", from);
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        syncDirectory(to.parent_path());
        syncDirectory(from.parent_path());
        return;
    }
    if (errno != EXDEV) fail("rename", from);

    UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!source) fail("open", from);
    if (::fstat(source.get(), &st) != 0) fail("stat", from);
    // Takes the mode from the descriptor being copied, not from the earlier lstat. The copy sits
    // beside `to`, so the link below stays within one filesystem; it belongs to this process's
    // user, as the old owner is not carried over.
    Temporary copy(to, st.st_mode & 07777);
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(source.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read", from);
        }
        if (n == 0) break;
        writeAll(copy.fd(), std::string_view(buffer, static_cast<std::size_t>(n)), copy.name());
    }
    copy.sync();
    // A link, unlike a rename, never replaces what is already at `to`.
    if (::link(copy.name().c_str(), to.c_str()) != 0) fail("link", to);
    ::unlink(copy.name().c_str());
    copy.keep();
    syncDirectory(to.parent_path());
    // Last, when the copy and its name are durable: an interruption before this leaves the source
    // in place, perhaps with the finished copy beside it at `to`.
    removeFile(from);
}

}  // namespace platform::fs
