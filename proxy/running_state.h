#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/netprefs/network_preferences.h"
#include "platform/netprefs/plist.h"

// The running state under /run is what any local user may read of the helper's work: the applied
// proxy settings (written by the preferences' apply) and, beside them, the helper's own keys.
// Every writer replaces only its own top-level keys and keeps the others.
//
// Keys of the helper (absent when there is nothing to say):
//   "RestoreOwed"  boolean: a restore is owed (a journal is on disk and nobody owns the change)
//   "Owner"        dictionary: "UID", "PID", "Port" (integers) of the client that owns the change
//   "Desktop"      array of dictionaries: "Target" ("gnome" or "kde"), "UID" (integer),
//                  "State" ("applied", "skipped", "failed" or "restored"), "Reason" (short English)
//   "Helper"       dictionary: "PID" and "StartTime" (integers) of the helper's own process, the
//                  start time in clock ticks since boot as /proc/<pid>/stat gives it; written
//                  once at start, so that a reader tells a running helper from a state left by
//                  one that has stopped
namespace RunningState {

inline constexpr std::string_view restoreOwedKey = "RestoreOwed";
inline constexpr std::string_view ownerKey = "Owner";
inline constexpr std::string_view desktopKey = "Desktop";
inline constexpr std::string_view helperKey = "Helper";

// The "Helper" entry for this process; none when its start time cannot be read.
std::optional<platform::plist::Value> thisProcess();

// Sets `key` (or removes it when `value` is none) in the running-state file, keeping every other
// key, as platform::netprefs::updateRunningState does for several at once.
void publish(const std::filesystem::path& file, std::string_view key,
             std::optional<platform::plist::Value> value);

}  // namespace RunningState
