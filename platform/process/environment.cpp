/*
 * Finds the directories a program works from, and owns scratch directories. The lookup functions
 * keep no state and ask the system again on each call. ScratchDirectory ties a directory to an
 * object: the constructor creates it and the destructor deletes the tree.
 */
#include "platform/process/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/fs/files.h"

namespace platform::process {

std::filesystem::path temporaryDirectory() {
    const char* value = std::getenv("TMPDIR");
    if (value != nullptr && *value != '\0') return value;
    return "/tmp";
}

std::filesystem::path currentDirectory() {
    return std::filesystem::current_path();
}

// Works on the path text alone and needs both names: /opt/MacOS/tool has no Contents above MacOS,
// so it yields /opt/MacOS.
std::filesystem::path bundleRootOf(const std::filesystem::path& executable) {
    std::filesystem::path directory = executable.parent_path();
    std::filesystem::path contents = directory.parent_path();
    if (directory.filename() == "MacOS" && contents.filename() == "Contents")
        return contents.parent_path();
    return directory;
}

std::filesystem::path bundleRoot() {
    return bundleRootOf(std::filesystem::read_symlink("/proc/self/exe"));
}

ScratchDirectory::ScratchDirectory(const std::filesystem::path& parent, const std::string& name,
                                   mode_t mode)
    : path_(std::filesystem::absolute(parent / name)) {
    // mkdir creates just the last component, so the parents must come first.
    fs::createDirectories(parent, mode);
    // An existing directory fails here: it might be someone else's.
    if (::mkdir(path_.c_str(), mode) != 0)
        throw std::system_error(errno, std::generic_category(), "mkdir " + path_.string());
    // mkdir applies the umask; the directory must have exactly `mode`.
    if (::chmod(path_.c_str(), mode) != 0) {
        // rmdir may overwrite errno. The cleanup happens here because no destructor runs when a
        // constructor throws.
        int error = errno;
        ::rmdir(path_.c_str());
        throw std::system_error(error, std::generic_category(), "chmod " + path_.string());
    }
}

ScratchDirectory::~ScratchDirectory() {
    // The error_code overload reports failures without throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace platform::process
