#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

// How a child process ended, as waitpid reports it.
struct ExitStatus {
    int raw = 0;

    bool exited() const;
    int exitCode() const;  // meaningful when exited()
    std::optional<int> signal() const;
    // Exited with status 0.
    bool succeeded() const;
};

// Sole owner of a started child process. A child that was not waited for is killed and reaped on
// destruction, so no zombie and no stray process outlives its owner.
class ChildProcess {
  public:
    // Starts `executable` with `arguments` (argv[0] is the executable's path), standard output
    // and error on /dev/null; standard input, environment and working directory are inherited.
    // Throws std::system_error when it cannot be started.
    static ChildProcess spawnQuiet(const std::filesystem::path& executable,
                                   const std::vector<std::string>& arguments);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Blocks until the child has ended, however long that takes.
    ExitStatus wait();

  private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;  // -1 once reaped
};

// A regular file (after following links) that this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace platform::process
