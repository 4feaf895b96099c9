/*
 * Turns a JSON value of unknown type into text, so that callers can read a field without caring
 * whether it came as a string, a number or a Boolean. The other two overloads end in the one that
 * takes a pointer.
 */
#include "model/string_value.h"

#include <charconv>
#include <cmath>

std::string string(const nlohmann::json* value) noexcept {
    if (value == nullptr) return {};
    // Building a string can run out of memory, and an exception leaving a noexcept function would
    // end the program, so it becomes "".
    try {
        switch (value->type()) {
            case nlohmann::json::value_t::string:
                return value->get_ref<const std::string&>();
            case nlohmann::json::value_t::boolean:
                return value->get<bool>() ? "1" : "0";
            case nlohmann::json::value_t::number_integer:
                return std::to_string(value->get<std::int64_t>());
            case nlohmann::json::value_t::number_unsigned:
                return std::to_string(value->get<std::uint64_t>());
            case nlohmann::json::value_t::number_float: {
                // The bound is 2^53: below it the cast to a 64-bit integer is exact and cannot
                // overflow. 3.0 gives "3", while 2.5 goes on to to_chars.
                double d = value->get<double>();
                // Whole numbers print without a fraction, as a boxed number describes itself.
                if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15)
                    return std::to_string(static_cast<std::int64_t>(d));
                // The shortest form of a double takes about 24 characters at most, so the result
                // always fits.
                char buffer[64];
                auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
                return std::string(buffer, result.ptr);
            }
            default:
                return {};
        }
    } catch (...) {
        return {};
    }
}

std::string string(const nlohmann::json& value) noexcept { return string(&value); }

std::string string(const nlohmann::json& object, const char* key) noexcept {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    // A key that holds null gives "" just like a missing one.
    return it == object.end() ? std::string() : string(&*it);
}
