/*
 * Turns a property-list scalar into text: strings are returned as they are, numbers and booleans
 * go through the string() overload for JSON values.
 */
#include "proxy/plist_text.h"

#include <nlohmann/json.hpp>

#include "model/string_value.h"

std::string string(const std::optional<platform::plist::Value>& value) noexcept {
    // The view borrows from `value`, which outlives this call.
    return value ? string(std::optional<platform::plist::View>(value->view())) : std::string();
}

std::string string(const std::optional<platform::plist::View>& value) noexcept {
    using platform::plist::Type;
    if (!value) return {};
    // Copying text can throw when memory runs out, and an exception leaving a noexcept function
    // would end the process.
    try {
        // Scalars go through the JSON form so that both kinds of value share one set of rules.
        switch (value->type()) {
            case Type::String:
                return *value->asString();
            case Type::Integer:
                return string(nlohmann::json(*value->asInteger()));
            case Type::Real:
                return string(nlohmann::json(*value->asReal()));
            case Type::Boolean:
                return string(nlohmann::json(*value->asBoolean()));
            default:
                return {};
        }
    } catch (...) {
        return {};
    }
}
