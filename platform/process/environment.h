#pragma once

#include <sys/types.h>

#include <filesystem>

namespace platform::process {

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporaryDirectory();

// Throws std::filesystem::filesystem_error when the directory is gone.
std::filesystem::path currentDirectory();

// The bundle root of an executable: <root> for <root>/Contents/MacOS/<name>, otherwise the
// directory that holds the executable.
std::filesystem::path bundleRootOf(const std::filesystem::path& executable);

// bundleRootOf the running executable, as /proc/self/exe names it.
std::filesystem::path bundleRoot();

// The places an operation looks up on this machine; tests substitute their own.
class Environment {
  public:
    virtual ~Environment() = default;
    virtual std::filesystem::path bundleRoot() const = 0;
    virtual std::filesystem::path currentDirectory() const = 0;
    virtual std::filesystem::path temporaryDirectory() const = 0;
};

class SystemEnvironment final : public Environment {
  public:
    std::filesystem::path bundleRoot() const override { return process::bundleRoot(); }
    std::filesystem::path currentDirectory() const override { return process::currentDirectory(); }
    std::filesystem::path temporaryDirectory() const override {
        return process::temporaryDirectory();
    }
};

// A private directory that lives as long as this object: created new (an existing one is an
// error, so it is never someone else's) with exactly `mode`, missing parents included, and
// removed with everything in it on destruction. Removal errors are ignored. The path is
// absolute, so it stays valid for children that run elsewhere.
class ScratchDirectory {
  public:
    ScratchDirectory(const std::filesystem::path& parent, const std::string& name,
                     mode_t mode = 0700);
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace platform::process
