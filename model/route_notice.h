#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/url/url.h"

// A message the gateway publishes among its route list entries. A value; `id` is its identity.
// Build one with designated initialisers: RouteNotice{.id = "n", .title = "t"}.
struct RouteNotice {
    std::string id = {};
    std::string title = {};
    std::string body = {};
    std::string level = "info";   // "info", "warning" or "urgent" when read from the gateway
    std::string action = "none";  // "none", "upgrade" or "open_url" when read from the gateway
    std::string url = {};
    bool pinned = true;
    std::optional<std::int64_t> sortOrder = {};

    bool operator==(const RouteNotice&) const = default;

    // All eight keys; "sortOrder" only when it has a value.
    nlohmann::json encode() const;
    // Every key but "sortOrder" is required with its JSON type; throws DecodingError otherwise.
    static RouteNotice decode(const nlohmann::json& object);

    // One entry of the gateway's route list; no value unless it is a notice with a title.
    // Never throws.
    static std::optional<RouteNotice> parseV7(const nlohmann::json& entry);

    // The link when it parses and its scheme, in any letter case, is https or mailto.
    std::optional<platform::url::Url> safeURL() const;
};
