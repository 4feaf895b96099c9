#pragma once

// Helpers for tests and benchmarks that need signed executables and running copies of them.
// Not part of the helper.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace platform::codesign::testing {

// A fresh directory in `parent` (mode 0755, so other users can run what it holds), removed with
// its contents on destruction.
class TempDir {
  public:
    explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// A new Ed25519 private key in PKCS#8 PEM, as `openssl genpkey -algorithm ed25519` writes it.
std::string newEd25519KeyPem();
// Another kind of key, for refusals.
std::string newRsaKeyPem();

// A copy of a small long-running program (/bin/sleep) at `path`, mode 0755.
void copyTestProgram(const std::filesystem::path& path);

// A child running `program` with `args` (argv[1]...) as `uid`/`gid` (unchanged when the
// caller's own). The constructor returns once the exec has happened, so /proc/<pid>/exe
// already names `program`. The destructor kills and reaps the child if still running.
class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 uid_t uid, gid_t gid);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Kills and reaps the child; afterwards its pid names no process (until reused).
    void stop();

  private:
    pid_t pid_ = -1;
};

}  // namespace platform::codesign::testing
