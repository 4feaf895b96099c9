#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Text of an optional JSON value: a string as it is, a number in its standard text form
// (integers in plain decimal, Booleans as "1" and "0"), anything else or nothing as "".
// Never throws.
std::string string(const nlohmann::json* value) noexcept;
std::string string(const nlohmann::json& value) noexcept;

// Text of `object[key]`, or "" when `object` is not an object or lacks the key.
std::string string(const nlohmann::json& object, const char* key) noexcept;
