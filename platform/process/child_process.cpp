/*
 * Starts a program with its output discarded and sees to it that the process is reaped. spawnQuiet
 * gathers file actions, signal attributes and an argv array, passes them to posix_spawn and wraps
 * the resulting pid in a ChildProcess. That pid is the object's whole state: wait() and a move
 * away set it to -1, and the destructor kills and reaps while it is still positive. The raw
 * waitpid status travels out in an ExitStatus, which decodes it with the W* macros.
 */
#include "platform/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

extern char** environ;

namespace platform::process {
namespace {

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() { posix_spawn_file_actions_init(&value); }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

// The posix_spawn family returns its error number instead of setting errno, so the return value is
// what gets tested.
void check(int error, const std::string& what) {
    if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

bool ExitStatus::exited() const {
    return WIFEXITED(raw);
}
int ExitStatus::exitCode() const {
    return WEXITSTATUS(raw);
}
std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}
// exited() must come first: a child killed by SIGTERM has raw status 15, whose exit code bits read
// 0.
bool ExitStatus::succeeded() const {
    return exited() && exitCode() == 0;
}

ChildProcess ChildProcess::spawnQuiet(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments) {
    const std::string what = "spawn " + executable.string();
    FileActions actions;
    check(posix_spawn_file_actions_addopen(&actions.value, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
          what);
    // File actions run in the order added, so standard output is already /dev/null when it is
    // copied.
    check(posix_spawn_file_actions_adddup2(&actions.value, STDOUT_FILENO, STDERR_FILENO), what);

    // The child starts with default dispositions and nothing blocked, whatever the caller's
    // thread has set up for itself.
    SpawnAttributes attributes;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attributes.value, &all), what);
    check(posix_spawnattr_setsigmask(&attributes.value, &none), what);
    // Without these flags posix_spawn ignores both signal sets.
    check(
        posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        what);

    std::vector<std::string> strings;
    strings.reserve(arguments.size() + 1);
    strings.push_back(executable.string());
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers are taken once strings is complete; a later reallocation would leave them
    // dangling.
    for (auto& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    check(posix_spawn(&pid, executable.c_str(), &actions.value, &attributes.value, argv.data(),
                      environ),
          what);
    return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess::~ChildProcess() {
    // Passing -1 to kill would signal every process we may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

ExitStatus ChildProcess::wait() {
    // waitpid(-1) would reap some other child, so a second wait() or one on a moved-from object
    // throws ECHILD.
    if (pid_ <= 0) throw std::system_error(ECHILD, std::generic_category(), "wait");
    int status = 0;
    for (;;) {
        if (::waitpid(pid_, &status, 0) >= 0) break;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    // Once reaped, the number may be reused, so the destructor must not signal it.
    pid_ = -1;
    return ExitStatus{status};
}

// The regular file test matters because directories usually carry execute permission too.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace platform::process
