#include "platform/text/json.h"

namespace platform {

nlohmann::json parseJson(std::string_view text) {
    // Serialising is recursive, so depth is refused here, where outside input enters.
    auto limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (static_cast<std::size_t>(depth) > kMaxJsonDepth)
            throw JsonError("JSON nested too deeply");
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), limit);
    if (!value.is_object() && !value.is_array())
        throw JsonError("JSON text must hold an object or an array");
    return value;
}

}  // namespace platform
