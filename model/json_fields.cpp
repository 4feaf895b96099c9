/*
 * Reads single members of a parsed JSON object into typed C++ values and reports a mismatch as a
 * DecodingError. A lookup goes through member, which folds absent and null into nullptr; the
 * required readers turn that into an error, the optional ones into an empty result, and the type
 * check comes after. The take variants empty the string they read. Readers that return a reference
 * or pointer point into the caller's tree, which must outlive the result.
 */
#include "model/json_fields.h"

#include <limits>
#include <utility>

#include "model/decoding_error.h"

namespace json_fields {
namespace {

using Json = nlohmann::json;

// find() gives end() on a value that is no object, so such a value reads as having no members at
// all. Call requireObject first to have the real cause reported.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

[[noreturn]] void fail(const char* record, const char* key, const char* problem) {
    throw DecodingError(std::string(record) + " key \"" + key + "\": " + problem);
}

// Only absent and null fail here: false, 0, "" and [] count as present.
const Json& required(const Json& object, const char* record, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) fail(record, key, "required");
    return *value;
}

// The string inside `value`, checked; the caller copies or moves it.
const std::string& text(const Json& value, const char* record, const char* key) {
    if (!value.is_string()) fail(record, key, "expected a string");
    return *value.get_ptr<const std::string*>();
}

// The cast only takes off the const that std::as_const added for the shared check; `value` itself
// arrived non-const.
std::string& text(Json& value, const char* record, const char* key) {
    return const_cast<std::string&>(text(std::as_const(value), record, key));
}

}  // namespace

void requireObject(const Json& value, const char* record) {
    if (!value.is_object()) throw DecodingError(std::string(record) + ": expected a JSON object");
}

std::string requiredText(const Json& object, const char* record, const char* key) {
    return text(required(object, record, key), record, key);
}

// The member stays in the tree as a string with unspecified content, so a second read of the same
// key passes the checks but gives no reliable text.
std::string takeRequiredText(Json& object, const char* record, const char* key) {
    return std::move(text(const_cast<Json&>(required(object, record, key)), record, key));
}

bool requiredFlag(const Json& object, const char* record, const char* key) {
    const Json& value = required(object, record, key);
    if (!value.is_boolean()) fail(record, key, "expected a Boolean");
    return value.get<bool>();
}

const Json& requiredArray(const Json& object, const char* record, const char* key) {
    const Json& value = required(object, record, key);
    if (!value.is_array()) fail(record, key, "expected an array");
    return value;
}

std::optional<std::string> optionalText(const Json& object, const char* record, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    return text(*value, record, key);
}

std::optional<std::string> takeOptionalText(Json& object, const char* record, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    // text returns an lvalue reference, so without std::move the optional would be built by
    // copying.
    return std::move(text(const_cast<Json&>(*value), record, key));
}

std::optional<bool> optionalFlag(const Json& object, const char* record, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) fail(record, key, "expected a Boolean");
    return value->get<bool>();
}

std::optional<std::int64_t> optionalInteger(const Json& object, const char* record,
                                            const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr) return std::nullopt;
    // is_number_integer() is also true for unsigned values, so the unsigned case must come first.
    // Otherwise 9223372036854775808 would reach the signed read below and wrap to a negative
    // number.
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(number);
    } else if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    // Reached by strings, by fractions such as 1.5, and by unsigned numbers above
    // 9223372036854775807, which leave the first branch without returning.
    fail(record, key, "expected a signed 64-bit integer");
}

// An empty array gives a non-null pointer, so callers can tell [] from an absent member.
const Json* optionalArray(const Json& object, const char* record, const char* key) {
    const Json* value = member(object, key);
    if (value != nullptr && !value->is_array()) fail(record, key, "expected an array");
    return value;
}

}  // namespace json_fields
