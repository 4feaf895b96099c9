/*
 * Checks a node's fields and throws ClientError with a message for the user at the first rule that
 * fails. After the name, custom nodes are judged by their JSON text alone; the other kinds pass
 * through address, password, method, UUID and REALITY checks in that order, with the protocol's
 * traits deciding which of them apply.
 */
#include <algorithm>

#include "model/client_error.h"
#include "model/node.h"
#include "model/string_value.h"
#include "platform/text/json.h"
#include "platform/text/unicode.h"

namespace {

namespace text = platform::text;

bool isASCIIHexDigit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

// REALITY short IDs also admit the full-width forms of the hex digits.
bool isHexDigit(char32_t c) {
    return isASCIIHexDigit(c) || (c >= U'\uFF10' && c <= U'\uFF19') ||
           (c >= U'\uFF21' && c <= U'\uFF26') || (c >= U'\uFF41' && c <= U'\uFF46');
}

// The "type" text of a single outbound object, or "" when the text is no JSON object.
std::string customOutboundType(const std::string& customJSON) {
    nlohmann::json parsed;
    try {
        parsed = platform::parseJson(customJSON);
    } catch (const nlohmann::json::exception&) {
        return {};
    } catch (const platform::JsonError&) {
        return {};
    }
    // A parsed array or scalar also gives "" here, so validateCustom needs one test for bad
    // syntax, wrong shape and missing type.
    return string(parsed, "type");
}

void validateCustom(const Node& node) {
    std::string type = customOutboundType(node.customJSON);
    if (type.empty()) throw ClientError("请填写有效的单个 outbound JSON 对象，包含 type 字段");
    // These two types pick among other outbounds by tag, and a custom node holds just one
    // outbound.
    if (type == "selector" || type == "urltest")
        throw ClientError("请填写实际服务器的 outbound，暂不支持组合出站组");
}

bool validAddress(const Node& node) {
    if (node.host.empty() || node.host.find('/') != std::string::npos) return false;
    auto characters = text::graphemes(node.host);
    if (std::any_of(characters.begin(), characters.end(), text::startsWithWhiteSpace)) return false;
    return node.port >= 1 && node.port <= 65535;
}

// 8-4-4-4-12 hex digits of either case, nothing around them.
bool isCanonicalUUID(std::string_view uuid) {
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // The groups of 8, 4, 4 and 4 digits put the hyphens at 8, 13, 18 and 23, leaving 24 to 35
        // for the last twelve. The length test above makes these positions valid.
        bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? uuid[i] != '-' : !isASCIIHexDigit(static_cast<unsigned char>(uuid[i])))
            return false;
    }
    return true;
}

// Counts graphemes, not bytes, so a full-width digit counts as one. "0a1b" passes and "abc" fails
// for its odd length; a digit with a combining mark is no single scalar and fails too.
bool validShortID(std::string_view shortID) {
    auto characters = text::graphemes(shortID);
    if (characters.size() > 16 || characters.size() % 2 != 0) return false;
    return std::all_of(characters.begin(), characters.end(), [](std::string_view c) {
        auto scalar = text::singleScalar(c);
        return scalar && isHexDigit(*scalar);
    });
}

}  // namespace

void Node::validate() const {
    if (text::trim(name).empty()) throw ClientError("请填写线路名称");
    if (kind == NodeProtocol::custom) return validateCustom(*this);
    if (!validAddress(*this)) throw ClientError("请填写有效服务器地址与端口（1–65535）");
    if (kind.needsPassword() && password.empty()) throw ClientError("请填写服务器密码");
    if (kind == NodeProtocol::shadowsocks && method.empty())
        throw ClientError("请选择 Shadowsocks 加密方式");
    if (kind.needsUUID() && !isCanonicalUUID(uuid)) throw ClientError("请填写有效的 UUID");
    if (kind == NodeProtocol::vless && !realityPublicKey.empty()) {
        // The REALITY settings are written inside the tls object, so with TLS off they would be
        // lost from the outbound.
        if (!tlsEnabled) throw ClientError("Reality 需要启用 TLS");
        if (!realityShortID.empty() && !validShortID(realityShortID))
            throw ClientError("Reality Short ID 需为不超过 16 位的偶数位十六进制字符串");
    }
}
