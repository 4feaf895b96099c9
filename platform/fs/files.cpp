#include "platform/fs/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/fs/fd.h"

namespace platform::fs {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(),
                            std::string(what) + " " + path.string());
}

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

void syncDirectory(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) fail("fsync", dir);
}

// A new file with `mode` beside `path`, under a hidden unique name, removed again unless kept.
class Temporary {
  public:
    Temporary(const std::filesystem::path& path, mode_t mode)
        : name_((path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string()),
          fd_(::mkostemp(name_.data(), O_CLOEXEC)) {
        if (!fd_) fail("create", name_);
        if (::fchmod(fd_.get(), mode) != 0) {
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
        if (::fsync(fd_.get()) != 0) fail("fsync", name_);
        fd_.reset();
    }
    void keep() { kept_ = true; }

  private:
    std::string name_;
    UniqueFd fd_;
    bool kept_ = false;
};

}  // namespace

std::string readFile(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) fail("open", path);
    return readAll(fd.get(), path, limit);
}

std::string readAll(int fd, const std::filesystem::path& path, std::size_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("stat", path);
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) {
        errno = EFBIG;
        fail("read", path);
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read", path);
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
            errno = EFBIG;
            fail("read", path);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path partial;
    for (const auto& part : path) {
        partial /= part;
        if (::mkdir(partial.c_str(), mode) == 0) {
            // mkdir applies the umask; the caller asked for exactly `mode`.
            if (::chmod(partial.c_str(), mode) != 0) fail("chmod", partial);
        } else if (errno != EEXIST) {
            fail("mkdir", partial);
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("stat", path);
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        fail("mkdir", path);
    }
}

void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    Temporary temporary(path, mode);
    writeAll(temporary.fd(), bytes, temporary.name());
    temporary.sync();
    if (::rename(temporary.name().c_str(), path.c_str()) != 0) fail("rename", path);
    temporary.keep();
    syncDirectory(path.parent_path());
}

void writeNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) fail("create", path);
    writeAll(fd.get(), bytes, path);
    if (::close(fd.release()) != 0) fail("close", path);
}

void setMode(const std::filesystem::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) fail("chmod", path);
}

void removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) fail("remove", path);
}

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
    removeFile(from);
    syncDirectory(from.parent_path());
}

}  // namespace platform::fs
