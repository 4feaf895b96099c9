#include "platform/fs/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    std::filesystem::path dir = path.parent_path();
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) fail("create", tmpl);
    struct Unlink {
        std::string path;
        bool armed = true;
        ~Unlink() {
            if (armed) ::unlink(path.c_str());
        }
    } cleanup{tmpl};
    if (::fchmod(fd.get(), mode) != 0) fail("chmod", tmpl);
    writeAll(fd.get(), bytes, tmpl);
    if (::fsync(fd.get()) != 0) fail("fsync", tmpl);
    fd.reset();
    if (::rename(tmpl.c_str(), path.c_str()) != 0) fail("rename", path);
    cleanup.armed = false;
    syncDirectory(dir);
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

}  // namespace platform::fs
