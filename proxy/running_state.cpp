#include "proxy/running_state.h"

#include <unistd.h>

#include "platform/proc/proc.h"

namespace RunningState {

void publish(const std::filesystem::path& file, std::string_view key,
             std::optional<platform::plist::Value> value) {
    std::vector<platform::netprefs::RunningEntry> entries;
    entries.push_back({key, std::move(value)});
    platform::netprefs::updateRunningState(file, std::move(entries));
}

std::optional<platform::plist::Value> thisProcess() {
    using platform::plist::Value;
    const pid_t pid = ::getpid();
    std::optional<std::uint64_t> started;
    try {
        started = platform::proc::startTime(pid);
    } catch (const std::system_error&) {
    }
    if (!started) return std::nullopt;
    Value entry = Value::dictionary();
    entry.set("PID", Value::integer(pid));
    entry.set("StartTime", Value::integer(static_cast<std::int64_t>(*started)));
    return entry;
}

}  // namespace RunningState
