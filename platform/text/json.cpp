#include "platform/text/json.h"

namespace platform {

nlohmann::json parseJson(std::string_view text) {
    // The lexer takes a NUL for the end of the input and would ignore whatever follows it.
    if (text.find('\0') != std::string_view::npos) throw JsonError("JSON text holds a NUL");
    // Serialising is recursive, so depth is refused here, where outside input enters.
    // A container's start event carries the depth outside it, so opening one at depth
    // kMaxJsonDepth would make it one level too many.
    auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        bool opens = event == nlohmann::json::parse_event_t::object_start ||
                     event == nlohmann::json::parse_event_t::array_start;
        if (opens && static_cast<std::size_t>(depth) >= kMaxJsonDepth)
            throw JsonError("JSON nested too deeply");
        return true;
    };
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end(), limit);
    } catch (const nlohmann::json::out_of_range& error) {
        // A number too large for a double.
        throw JsonError(std::string("JSON number out of range: ") + error.what());
    }
    if (!value.is_object() && !value.is_array())
        throw JsonError("JSON text must hold an object or an array");
    return value;
}

}  // namespace platform
