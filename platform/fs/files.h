#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// File operations every layer shares. Failures throw std::system_error carrying errno and the
// path; nothing here retries.
namespace platform::fs {

// Whole file as bytes. Refuses files larger than `limit` (EFBIG) before allocating.
std::string readFile(const std::filesystem::path& path, std::size_t limit = 64 << 20);

// The rest of an open file as bytes, with the same cap as readFile.
std::string readAll(int fd, const std::filesystem::path& path, std::size_t limit = 64 << 20);

// True when anything (file, directory, dangling link) exists at the path.
bool exists(const std::filesystem::path& path);

// Creates the directory and any missing parents with exactly `mode`, whatever the umask.
// Existing directories are left as they are.
void createDirectories(const std::filesystem::path& path, mode_t mode);

// Replaces `path` so that readers see the old or the new bytes, never a mix, and the new bytes
// survive a crash once this returns: temporary file in the same directory created with `mode`,
// fsync, rename, fsync of the directory.
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Plain write of a new file created with `mode` (O_EXCL: an existing file is an error).
void writeNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

void setMode(const std::filesystem::path& path, mode_t mode);

// Removes a file; a missing file is an error (ENOENT) like any other.
void removeFile(const std::filesystem::path& path);

// Moves the regular file `from` to `to`, never replacing an existing `to` (EEXIST). Once this
// returns, the move survives a crash; a crash before that leaves the file at `from`, at `to`, or
// at both, never at neither. Within one file system: a rename and an fsync of both directories.
// Across file systems: a copy with the same mode made durable at `to`, then `from` removed.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform::fs
