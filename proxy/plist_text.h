#pragma once

#include <optional>
#include <string>

#include "platform/netprefs/plist.h"

// Text of an optional property-list value, exactly as string() gives it for the JSON value of the
// same kind: a string as it is, an integer in plain decimal, a real in its standard text form, a
// boolean as "1" or "0", anything else or nothing as "". Never throws.
std::string string(const std::optional<platform::plist::Value>& value) noexcept;
// The same for a borrowed value.
std::string string(const std::optional<platform::plist::View>& value) noexcept;
