/*
 * Moves notices between the RouteNotice value, the client's own JSON and the gateway's route list
 * entries. encode and decode share one set of keys and are strict, while parseV7 is lenient: it
 * fills gaps with fallbacks and gives no value for an entry that is not a usable notice. safeURL
 * tests the link at the time of use, because decode accepts any text as the URL.
 */
#include "model/route_notice.h"

#include <algorithm>
#include <array>

#include "model/decimal_integer.h"
#include "model/json_fields.h"
#include "model/string_value.h"
#include "platform/text/unicode.h"

namespace {

using Json = nlohmann::json;

constexpr const char* kRecord = "notice";

// `text` when it is one of `allowed`, else `fallback`.
template <std::size_t N>
std::string oneOf(std::string text, const std::array<const char*, N>& allowed,
                  const char* fallback) {
    // The comparison is exact, so callers lower-case the text first.
    for (const char* candidate : allowed)
        if (text == candidate) return text;
    return fallback;
}

// Changes only A to Z and leaves other bytes alone, whatever the locale.
std::string asciiLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return text;
}

}  // namespace

nlohmann::json RouteNotice::encode() const {
    Json object = {{"id", id},         {"title", title}, {"body", body},    {"level", level},
                   {"action", action}, {"url", url},     {"pinned", pinned}};
    if (sortOrder) object["sortOrder"] = *sortOrder;
    return object;
}

RouteNotice RouteNotice::decode(const nlohmann::json& object) {
    using namespace json_fields;
    requireObject(object, kRecord);
    // The initialisers run in the order written, so of several bad keys the first one listed is
    // reported.
    return RouteNotice{
        .id = requiredText(object, kRecord, "id"),
        .title = requiredText(object, kRecord, "title"),
        .body = requiredText(object, kRecord, "body"),
        .level = requiredText(object, kRecord, "level"),
        .action = requiredText(object, kRecord, "action"),
        .url = requiredText(object, kRecord, "url"),
        .pinned = requiredFlag(object, kRecord, "pinned"),
        .sortOrder = optionalInteger(object, kRecord, "sortOrder"),
    };
}

std::optional<RouteNotice> RouteNotice::parseV7(const nlohmann::json& entry) {
    // This also turns away an entry that is no object, since string() gives "" for it.
    if (platform::text::lower(string(entry, "protocol")) != "notice") return std::nullopt;
    // Static, so that the reference below can bind to it without a copy. A missing or mistyped
    // "notice" then yields an empty body and URL, level "info", action "none" and pinned true.
    static const Json kEmpty = Json::object();
    auto found = entry.find("notice");
    const Json& notice = found != entry.end() && found->is_object() ? *found : kEmpty;

    std::string title = string(entry, "name_cn");
    if (title.empty()) title = string(entry, "name_en");
    if (title.empty()) return std::nullopt;

    std::string body = string(notice, "body_cn");
    if (body.empty()) body = string(notice, "body_en");

    std::string url = string(notice, "url");
    // Another scheme costs the notice its link but not its place in the list.
    if (!url.starts_with("https://") && !url.starts_with("mailto:")) url.clear();

    // Only a JSON Boolean counts; a 0 or "false" here still leaves the notice pinned.
    auto pinned = notice.find("pinned");
    std::string identifier = string(entry, "id");
    // Copies the title before it is moved from below. An entry with the number 7 as its id becomes
    // "notice-7".
    if (identifier.empty()) identifier = title;

    return RouteNotice{
        .id = "notice-" + identifier,
        .title = std::move(title),
        .body = std::move(body),
        .level = oneOf(platform::text::lower(string(notice, "level")),
                       std::array{"info", "warning", "urgent"}, "info"),
        .action = oneOf(platform::text::lower(string(notice, "action")),
                        std::array{"none", "upgrade", "open_url"}, "none"),
        .url = std::move(url),
        .pinned = pinned != notice.end() && pinned->is_boolean() ? pinned->get<bool>() : true,
        .sortOrder = parseDecimalInteger(string(entry, "order")),
    };
}

std::optional<platform::url::Url> RouteNotice::safeURL() const {
    if (url.empty()) return std::nullopt;
    auto parsed = platform::url::Url::parse(url);
    if (!parsed || !parsed->components().scheme) return std::nullopt;
    // URL schemes ignore letter case, so "HTTPS" has to be lowered before the comparison.
    std::string scheme = asciiLower(*parsed->components().scheme);
    if (scheme != "https" && scheme != "mailto") return std::nullopt;
    return parsed;
}
