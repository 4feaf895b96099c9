#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fd.h"

// File operations every layer shares. Failures throw std::system_error carrying errno and the
// path; nothing here retries.
namespace platform::fs {

// Whole file as bytes. Refuses files larger than `limit` (EFBIG) before allocating.
std::string readFile(const std::filesystem::path& path, std::size_t limit = 64 << 20);

// The rest of an open file as bytes, with the same cap as readFile.
std::string readAll(int fd, const std::filesystem::path& path, std::size_t limit = 64 << 20);

// True when anything (file, directory, dangling link) exists at the path.
bool exists(const std::filesystem::path& path);

// Creates the directory with exactly `mode` and any missing parents with exactly `parentMode`,
// whatever the umask. Existing directories are left as they are. Each directory created is
// fsynced into its parent, so that the chain survives a power cut once this returns.
void createDirectories(const std::filesystem::path& path, mode_t mode, mode_t parentMode);
// The same, parents with `mode` too.
void createDirectories(const std::filesystem::path& path, mode_t mode);

// Makes the names added to, renamed in or removed from `dir` durable (an fsync of the directory).
void syncDirectory(const std::filesystem::path& dir);

// What writeFileAtomic does with the owner and mode of the file it replaces.
enum class Existing {
    Replace,           // the new file is the writer's, with `mode`
    KeepOwnerAndMode,  // a regular file already there passes its owner, group and mode on
};

// Whether writeFileAtomic waits for the disk.
enum class Durability {
    Durable,     // the new bytes survive a crash once it returns
    AtomicOnly,  // readers see old or new, nothing more: for files a reboot clears anyway (/run)
};

// Replaces `path` so that readers see the old or the new bytes, never a mix: temporary file
// `.<name>.XXXXXX` in the same directory created with `mode`, fsync, rename, fsync of the
// directory (the two fsyncs only when durable).
void writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                     Existing existing = Existing::Replace,
                     Durability durability = Durability::Durable);

// A new empty file with exactly `mode` in the place of whatever was at `path` (renamed over it,
// so a link there is replaced rather than followed), open for reading and writing. Durable: the
// new file and its name survive a crash once it returns, so that the name never comes back
// naming the inode it replaced, freed and perhaps reused by then.
UniqueFd replaceWithEmptyFile(const std::filesystem::path& path, mode_t mode);

// The temporary files that writeFileAtomic leaves for `path` when it is interrupted (a kill or a
// power cut between creating and renaming): regular files named `.<name>.XXXXXX` in its
// directory, and nothing else; newest (by modification time) first. A missing directory has
// none.
std::vector<std::filesystem::path> staleTemporaries(const std::filesystem::path& path);

// Removes those temporaries, durably. Only when no write of `path` can be under way. Returns how
// many were removed.
std::size_t removeStaleTemporaries(const std::filesystem::path& path);

// Plain write of a new file created with `mode` (O_EXCL: an existing file is an error).
void writeNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

void setMode(const std::filesystem::path& path, mode_t mode);

// Removes a file; a missing file is an error (ENOENT) like any other. Durable unless told
// otherwise: the directory is fsynced, so that the name cannot come back after a crash naming an
// inode that has been freed and reused by then (ext4 without a journal does that).
void removeFile(const std::filesystem::path& path, Durability durability = Durability::Durable);

// Renames `from` to `to` (whatever `from` is, never replacing an existing `to`: EEXIST), then
// fsyncs the directory. Both in one directory.
void renameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves whatever is at `path` out of the way, durably, to `<name>.<label>-<UTC time>` beside it
// (`-2`, `-3`, ... added when that is taken), and returns where it went. For a file that must not
// be used but must not be lost either.
std::filesystem::path setAside(const std::filesystem::path& path, std::string_view label);

// A file opened to be read only if nobody but this process's user could have written it: a
// regular file owned by the effective user, with exactly `mode`, one name, in a directory of that
// user that no one else may write to. Everything is checked on what was opened (never through a
// link, without blocking on a FIFO), so what is read is what was checked.
struct PrivateFile {
    UniqueFd fd;          // open for reading; empty when refused
    std::string refusal;  // why it cannot be trusted, in English; empty when it can
};
// None when nothing is at `path` (or its directory is missing). Throws std::system_error when
// it cannot be looked at.
std::optional<PrivateFile> openPrivateFile(const std::filesystem::path& path, mode_t mode);

// Moves the regular file `from` to `to`, never replacing an existing `to` (EEXIST). Once this
// returns, the move survives a crash; a crash before that leaves the file at `from`, at `to`, or
// at both, never at neither. Within one file system: a rename and an fsync of both directories.
// Across file systems: a copy with the same mode made durable at `to`, then `from` removed.
void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform::fs
