/*
 * Turns one key and its optional value into a one-entry batch and leaves the file handling to
 * updateRunningState.
 */
#include "proxy/running_state.h"

namespace RunningState {

void publish(const std::filesystem::path& file, std::string_view key,
             std::optional<platform::plist::Value> value) {
    std::vector<platform::netprefs::RunningEntry> entries;
    entries.push_back({key, std::move(value)});
    platform::netprefs::updateRunningState(file, std::move(entries));
}

}  // namespace RunningState
