#include <algorithm>

#include "platform/desktop/agent_wire.h"
#include "platform/desktop/desktop_settings.h"

namespace platform::desktop {

bool restorable(std::string_view target, std::string_view key,
                const std::optional<std::string>& value) {
    const bool gnome = target == gnomeTarget;
    if (!gnome && target != kdeTarget) return false;
    const auto managed = [&](const auto& keys) {
        return std::any_of(std::begin(keys), std::end(keys),
                           [&](const char* k) { return key == k; });
    };
    if (!(gnome ? managed(gnomeKeys) : managed(kdeKeys))) return false;
    if (!value) return true;
    if (value->size() > wire::maxValue) return false;
    // A KDE value is one line of the file; a GNOME value is printed GVariant text, which
    // escapes every control character and is never empty.
    if (!gnome) return value->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    return !value->empty() && std::none_of(value->begin(), value->end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

}  // namespace platform::desktop
