#pragma once

#include <filesystem>

// The recovery journal an earlier build kept elsewhere, taken over so that nothing it holds is
// lost on upgrade.
namespace EarlierJournal {

// Where earlier builds kept the journal.
inline constexpr const char* location =
    "/Library/Application Support/Marrowlink/NetworkState/proxy-recovery.plist";

// Moves the journal found at `earlier` into `directory` (created 0700 when missing) under the
// name ProxyPreferences reads, durably, so that the start-up recovery restores what it holds.
// Returns true when it moved one. Call before the start-up recovery.
//
// Nothing moves when `directory` already holds a journal: that one is restored first, and the
// earlier one stays where it is until a later start finds the directory without a journal.
// Restoring never undoes a restore (only settings still pointing at the local proxy are put
// back), so restoring both, newer first, leaves the best values either holds.
//
// Anything but a regular file at `earlier` is left alone. Throws the file system's error; the
// earlier journal is then still where it was.
bool adopt(const std::filesystem::path& earlier, const std::filesystem::path& directory);

}  // namespace EarlierJournal
