#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// Readers for the members of stored records. Each throws DecodingError naming the record and
// the key when a required member is missing or a member has the wrong JSON type.
namespace json_fields {

void requireObject(const nlohmann::json& value, const char* record);

// A required member may not be absent or null.
std::string requiredText(const nlohmann::json& object, const char* record, const char* key);
bool requiredFlag(const nlohmann::json& object, const char* record, const char* key);
const nlohmann::json& requiredArray(const nlohmann::json& object, const char* record,
                                    const char* key);

// Absent or null gives no value. Only JSON integers in the signed 64-bit range count: a
// fraction or a larger number would otherwise be rounded or wrapped.
std::optional<std::int64_t> optionalInteger(const nlohmann::json& object, const char* record,
                                            const char* key);
// Absent or null gives no value.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* record,
                                        const char* key);
// The same two, moving the text out of `object` instead of copying it: for a tree that is
// decoded once and then dropped.
std::string takeRequiredText(nlohmann::json& object, const char* record, const char* key);
std::optional<std::string> takeOptionalText(nlohmann::json& object, const char* record,
                                            const char* key);
std::optional<bool> optionalFlag(const nlohmann::json& object, const char* record, const char* key);
// Absent or null gives nullptr.
const nlohmann::json* optionalArray(const nlohmann::json& object, const char* record,
                                    const char* key);

}  // namespace json_fields
