/*
 * Converts a session and a saved login to and from JSON and words the service period for display.
 * The session's key texts sit in one table indexed by CodingKeys, which both directions and the
 * key lookups share. The two Session::decode overloads run the same template, which copies or
 * moves texts according to the constness of its argument; nodes and notices go through their own
 * encode and decode.
 */
#include "model/session.h"

#include <type_traits>

#include "model/json_fields.h"
#include "platform/text/unicode.h"

namespace {

using Json = nlohmann::json;
using Keys = Session::CodingKeys;

// The order must match CodingKeys::Case, whose values are the indexes.
constexpr std::array<std::string_view, 8> kKeyTexts = {
    "gateway", "token", "refreshToken", "userID", "name", "period", "nodes", "notices"};

// data() is null-terminated here because each view covers a whole string literal; a view cut from
// a longer text would break this.
const char* key(Keys::Case value) {
    return kKeyTexts[value].data();
}

constexpr const char* kSession = "session";
constexpr const char* kSavedLogin = "saved login";

}  // namespace

std::optional<Session::CodingKeys> Session::CodingKeys::fromString(std::string_view text) noexcept {
    for (const auto& candidate : allCases())
        if (candidate.stringValue() == text) return candidate;
    return std::nullopt;
}

const std::array<Session::CodingKeys, 8>& Session::CodingKeys::allCases() noexcept {
    static constexpr std::array<CodingKeys, 8> cases = {gateway, token,  refreshToken, userID,
                                                        name,    period, nodes,        notices};
    return cases;
}

std::string_view Session::CodingKeys::stringValue() const noexcept {
    return kKeyTexts[value_];
}

nlohmann::json Session::encode() const {
    // Starts as an array so that a session without nodes writes [] and not null, which decode
    // would refuse for "nodes".
    Json encodedNodes = Json::array();
    for (const auto& node : nodes)
        encodedNodes.push_back(node.encode());
    Json encodedNotices = Json::array();
    for (const auto& notice : notices)
        encodedNotices.push_back(notice.encode());
    // Each inner pair begins with a string, which makes nlohmann::json build an object rather than
    // an array of arrays.
    return {
        {key(Keys::gateway), gateway},
        {key(Keys::token), token},
        {key(Keys::refreshToken), refreshToken},
        {key(Keys::userID), userID},
        {key(Keys::name), name},
        {key(Keys::period), period},
        {key(Keys::nodes), std::move(encodedNodes)},
        {key(Keys::notices), std::move(encodedNotices)},
    };
}

namespace {

// `Object` is Json (texts moved out) or const Json (texts copied).
template <typename Object>
Session decodeSession(Object& object) {
    using namespace json_fields;
    constexpr bool take = !std::is_const_v<Object>;
    auto text = [&object](const char* name) {
        if constexpr (take)
            return takeRequiredText(object, kSession, name);
        else
            return requiredText(object, kSession, name);
    };
    requireObject(object, kSession);
    Session session{
        .gateway = text(key(Keys::gateway)),
        .token = text(key(Keys::token)),
        .refreshToken = text(key(Keys::refreshToken)),
        .userID = text(key(Keys::userID)),
        .name = text(key(Keys::name)),
        .period = text(key(Keys::period)),
    };
    // The cast drops const only when Object is Json, where the caller has given the document up;
    // for const Json it changes nothing.
    auto& nodes = const_cast<Object&>(requiredArray(object, kSession, key(Keys::nodes)));
    session.nodes.reserve(nodes.size());
    for (auto& node : nodes) {
        if constexpr (take)
            session.nodes.push_back(Node::decode(std::move(node)));
        else
            session.nodes.push_back(Node::decode(node));
    }
    // The pointer is null when the key is absent or null, and the list then stays empty. Notices
    // are copied in both modes, since their decode takes a const reference.
    if (const Json* notices = optionalArray(object, kSession, key(Keys::notices))) {
        session.notices.reserve(notices->size());
        for (const auto& notice : *notices)
            session.notices.push_back(RouteNotice::decode(notice));
    }
    return session;
}

}  // namespace

Session Session::decode(const nlohmann::json& object) {
    return decodeSession(object);
}

// The named parameter is an lvalue, so Object is deduced as Json and the texts are moved out. The
// caller must not rely on the document's contents afterwards, even if decoding throws part way.
Session Session::decode(nlohmann::json&& object) {
    return decodeSession(object);
}

std::string Session::displayPeriod() const {
    std::string trimmed = platform::text::trim(period);
    if (trimmed.empty()) return "未知";
    // Texts too short for a date are shown as they are. Without this step "30" would sort after
    // "2099-12-29" and be shown as long-term.
    if (platform::text::graphemeCount(trimmed) < 10) return trimmed;
    // Comparing the whole text gives the order of its first ten characters: the bound is ten
    // ASCII characters, so the texts differ within those ten or the text starts with the bound.
    if (trimmed.compare("2099-12-29") >= 0) return "长期";
    // An earlier date such as "2030-01-01 00:00:00" ends up here and keeps its time of day.
    return trimmed;
}

nlohmann::json SavedLogin::encode() const {
    return {{"email", email}, {"password", password}};
}

SavedLogin SavedLogin::decode(const nlohmann::json& object) {
    using namespace json_fields;
    requireObject(object, kSavedLogin);
    return SavedLogin{
        .email = requiredText(object, kSavedLogin, "email"),
        .password = requiredText(object, kSavedLogin, "password"),
    };
}
