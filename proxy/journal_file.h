#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/netprefs/plist.h"
#include "proxy/recovery_events.h"

// The recovery journals (the store's and each user's desktop one) as files: root's own, written
// durably, read only when nobody else could have written them, and set aside rather than used or
// lost when they cannot be.
namespace JournalFile {

// The journal's property list; none when there is none. One that is not root's own (a regular
// file, root's, 0600, one name, in a directory no one else may write: platform::fs::
// openPrivateFile) is set aside as "untrusted"; one larger than `limit` or that is no property
// list as "unreadable". Either is told to `events` (may be null) and then thrown as ClientError
// "代理恢复记录损坏" with the cause. Read errors are thrown as they are and leave it in place.
std::optional<platform::plist::Value> read(const std::filesystem::path& file, std::size_t limit,
                                           RecoveryEvents* events);

// For a journal that read() gave whose content is not of its kind: set aside as read() does.
[[noreturn]] void damaged(const std::filesystem::path& file, const std::string& why,
                          RecoveryEvents* events);

// Writes `root` as a binary property list, 0600, its directory made 0700 when missing, and
// durably; then reads it back as read() would. One that would not be trusted or read back as
// written is removed again and thrown as ClientError "代理恢复记录损坏" (the parser's own error
// when it does not parse).
void write(const std::filesystem::path& file, const platform::plist::Value& root,
           std::size_t limit);

// Removes the journal, durably: its name must not come back after a crash naming an inode that
// has been reused by then.
void remove(const std::filesystem::path& file);

}  // namespace JournalFile
