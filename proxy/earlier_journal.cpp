/*
 * Takes over a journal from another path by moving it, and only when the destination holds none.
 */
#include "proxy/earlier_journal.h"

#include "platform/fs/files.h"
#include "proxy/proxy_preferences.h"

namespace EarlierJournal {

bool adopt(const std::filesystem::path& earlier, const std::filesystem::path& directory) {
    namespace fs = platform::fs;
    // symlink_status does not follow links, so a link to a regular file is refused too.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(earlier))) return false;
    const std::filesystem::path journal = directory / ProxyPreferences::journalName;
    if (fs::exists(journal)) return false;
    fs::createDirectories(directory, 0700);
    fs::moveFile(earlier, journal);
    return true;
}

}  // namespace EarlierJournal
