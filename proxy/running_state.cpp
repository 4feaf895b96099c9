#include "proxy/running_state.h"

#include "platform/fs/files.h"

namespace RunningState {

void publish(const std::filesystem::path& file, std::string_view key,
             std::optional<platform::plist::Value> value) {
    using platform::plist::Value;
    Value root = Value::dictionary();
    try {
        Value existing = platform::plist::parse(platform::fs::readFile(file, 1 << 20));
        if (existing.isDictionary()) root = std::move(existing);
    } catch (const std::exception&) {
        // Missing or unreadable: this writer starts it afresh.
    }
    if (value)
        root.set(key, std::move(*value));
    else
        root.remove(key);
    platform::fs::createDirectories(file.parent_path(), 0755);
    platform::fs::writeFileAtomic(file, platform::plist::toXml(root), 0644);
}

}  // namespace RunningState
