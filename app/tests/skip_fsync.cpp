// Test only: an unsafe writer for the power-cut harness's control run. Preloaded into the
// daemon, it makes fsync and fdatasync of every file whose path contains
// $MARROWLINK_SKIP_FSYNC succeed without syncing, so a power cut can lose what the daemon
// believed durable. Everything else passes through.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool skipped(int fd) {
    const char* pattern = std::getenv("MARROWLINK_SKIP_FSYNC");
    if (!pattern || !*pattern) return false;
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    return std::strstr(path, pattern) != nullptr;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    return skipped(fd) ? 0 : real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = next<int (*)(int)>("fdatasync");
    return skipped(fd) ? 0 : real(fd);
}
