/*
 * Reads the gateway's metadata document, plain or scrambled, and derives https addresses from it;
 * it also compares version texts. The document from decode is handed to the address functions,
 * which pick a member, test it with httpsComponents and then either fall back to another address
 * or throw ClientError. scramble and unscramble are inverses and must change together, as both
 * depend on the same block constants.
 */
#include "model/metadata.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "model/client_error.h"
#include "model/string_value.h"
#include "platform/text/json.h"
#include "platform/text/unicode.h"
#include "platform/url/base64.h"

namespace Metadata {
namespace {

using Json = nlohmann::json;
using platform::url::Components;
using platform::url::Url;

constexpr const char* kUnreadable = "入口配置解析失败";
constexpr const char* kGatewayNotHttps = "登录网关必须使用 HTTPS";
constexpr const char* kInvalidGateway = "无效网关";
constexpr const char* kNoMirror = "服务器未返回有效的 HTTPS 镜像站点地址";
constexpr const char* kBadRegistration = "注册页面地址无效";
constexpr const char* kNoRegistration = "服务器未提供有效的注册入口";

constexpr std::string_view kOfficialWebsite = "https://marrowlink.com";

// The parts of text that is an https URL with a host, as written (no trimming).
std::optional<Components> httpsComponents(std::string_view text) {
    auto parts = Components::parse(text);
    if (!parts || parts->scheme != "https" || !parts->hasHost()) return std::nullopt;
    return parts;
}

// The text has to pass both parsers: the component check for scheme and host, then Url::parse for
// the result.
std::optional<Url> httpsURL(std::string_view text) {
    if (!httpsComponents(text)) return std::nullopt;
    return Url::parse(text);
}

// A null pointer, a non-object, an absent key and a non-string value all give nullptr. An empty
// string is still returned, so callers can tell "present but unusable" from "not there". The
// pointer is into `object`.
const Json* stringMember(const Json* object, const char* key) {
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it != object->end() && it->is_string() ? &*it : nullptr;
}

// Characters here are grapheme clusters, as the gateway counts them.
std::string unscramble(std::string_view text) {
    auto characters = platform::text::graphemes(text);
    std::string result;
    std::size_t at = 0;
    // A block is taken only while more than 7 characters remain, so `at` cannot pass the end and
    // the unsigned subtraction cannot wrap. For "dcbaXXXef", 9 > 7 takes positions 3 to 0 as
    // "abcd" and skips "XXX"; the 2 left over are copied as "ef".
    while (characters.size() - at > kScrambleBlockLength) {
        for (std::size_t k = kScrambleDataPerBlock; k > 0; --k)
            result += characters[at + k - 1];
        at += kScrambleBlockLength;
    }
    for (; at < characters.size(); ++at)
        result += characters[at];
    return result;
}

// Pieces not given stay 0, so "1.2" becomes {1, 2, 0, 0} and equals "1.2.0". A fifth piece, an
// empty piece as in "1..2" or "1.", and empty text give no value.
std::optional<std::array<std::int64_t, 4>> versionNumbers(std::string_view text) {
    std::array<std::int64_t, 4> numbers{};
    std::size_t count = 0;
    for (;;) {
        // Without a further dot, find gives npos and min turns it into the text's size, which
        // marks the last piece.
        auto dot = std::min(text.find('.'), text.size());
        std::string_view piece = text.substr(0, dot);
        if (count == numbers.size() || piece.empty()) return std::nullopt;
        // from_chars would accept a leading minus sign, so the digits are checked first; what
        // remains for its error code is a number too large for 64 bits.
        if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        auto [end, error] =
            std::from_chars(piece.data(), piece.data() + piece.size(), numbers[count++]);
        if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        if (dot == text.size()) return numbers;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

nlohmann::json decode(std::string_view bytes) {
    std::string scrambled;
    // A body that is no JSON is a normal case, as it may be the bare scrambled text, so parse
    // errors here only lead on to the fallback below.
    try {
        Json body = platform::parseJson(bytes);
        if (body.is_object()) {
            if (body.contains("api_gateway")) return body;
            scrambled = string(body, "message");
        }
    } catch (const Json::parse_error&) {
    } catch (const platform::JsonError&) {
    }
    // Also reached by a JSON object that yields no "message" text. Bytes that are not UTF-8 leave
    // `scrambled` empty.
    if (scrambled.empty() && platform::text::isValidUTF8(bytes))
        scrambled = platform::text::trim(bytes);

    auto decoded = platform::base64::decode(unscramble(scrambled));
    if (!decoded) throw ClientError(kUnreadable);
    Json document = platform::parseJson(*decoded);
    if (!document.is_object()) throw ClientError(kUnreadable);
    return document;
}

std::string scramble(std::string_view bytes) {
    static constexpr std::string_view kFiller = "QmFycm93bGluaw";
    std::string text = platform::base64::encode(bytes);
    std::string_view rest = text;
    std::string out;
    std::size_t block = 0;
    // The limit must match the one in unscramble. Eight characters "abcdefgh" become "dcba", 3
    // filler characters and the rest "efgh", 11 in all. The rest after a block is 4 to 7
    // characters, so the reader sees more than 7 wherever a block begins and at most 7 at the
    // rest.
    while (rest.size() > kScrambleBlockLength) {
        std::string_view data = rest.substr(0, kScrambleDataPerBlock);
        out.append(data.rbegin(), data.rend());
        // The filler index is the character's position in the output, wrapped round: positions 4
        // to 6 in the first block, 11 to 13 in the second. unscramble skips these characters
        // unread, so their values do not matter to it.
        for (std::size_t k = kScrambleDataPerBlock; k < kScrambleBlockLength; ++k)
            out += kFiller[(block * kScrambleBlockLength + k) % kFiller.size()];
        rest.remove_prefix(kScrambleDataPerBlock);
        ++block;
    }
    out += rest;
    return out;
}

std::string gateway(std::string_view text) {
    auto parts = httpsComponents(text);
    if (!parts) throw ClientError(kGatewayNotHttps);
    if (parts->path.empty() || parts->path == "/") parts->path = "/clients/";
    if (!parts->path.ends_with('/')) parts->path += '/';
    auto url = Url::fromComponents(*parts);
    if (!url) throw ClientError(kInvalidGateway);
    return url->absoluteString();
}

const Url& defaultOfficialWebsite() {
    // The dereference relies on the constant being a parseable URL, so check that when changing
    // it. The local static is initialised once, even with concurrent callers.
    static const Url website = *Url::parse(kOfficialWebsite);
    return website;
}

Url officialWebsiteURL(const nlohmann::json* metadata) {
    if (const Json* text = stringMember(metadata, "website_official"))
        if (auto url = httpsURL(text->get_ref<const std::string&>())) return *url;
    return defaultOfficialWebsite();
}

Url mirrorWebsiteURL(const nlohmann::json& metadata) {
    if (auto url = httpsURL(string(metadata, "website_proxy"))) return *url;
    throw ClientError(kNoMirror);
}

Url legalURL(std::string_view path, const nlohmann::json* metadata,
             const std::vector<std::string>& gateways) {
    // Order is preference: the document's mirror, the gateways as given, the document's official
    // website, then the built-in one. The first that is https with a host and still forms a URL
    // with `path` wins.
    std::vector<std::string> candidates;
    candidates.push_back(metadata ? string(*metadata, "website_proxy") : std::string());
    candidates.insert(candidates.end(), gateways.begin(), gateways.end());
    candidates.push_back(metadata ? string(*metadata, "website_official") : std::string());
    candidates.push_back(defaultOfficialWebsite().absoluteString());
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        auto parts = httpsComponents(candidate);
        if (!parts) continue;
        parts->setPath(path);
        parts->query.reset();
        parts->fragment.reset();
        if (auto url = Url::fromComponents(*parts)) return *url;
    }
    // Reached only if even the built-in website forms no URL with `path`; the caller then gets
    // that website without it.
    return defaultOfficialWebsite();
}

Url registrationURL(const nlohmann::json& metadata) {
    // A "register_url" string is binding: if it is unusable the call fails rather than trying the
    // gateways. Only an absent or non-string value goes on to them.
    if (const Json* text = stringMember(&metadata, "register_url")) {
        if (auto url = httpsURL(text->get_ref<const std::string&>())) return *url;
        throw ClientError(kBadRegistration);
    }
    auto gateways = metadata.find("api_gateway");  // end() for anything but an object
    // One entry that is no string rules out the whole list. An empty list passes all_of, skips the
    // loop and ends in the final throw.
    if (gateways != metadata.end() && gateways->is_array() &&
        std::all_of(gateways->begin(), gateways->end(),
                    [](const Json& entry) { return entry.is_string(); })) {
        for (const auto& entry : *gateways) {
            std::string normalised;
            try {
                normalised = gateway(entry.get_ref<const std::string&>());
            } catch (const ClientError&) {
                // An unusable gateway is passed over, so one bad entry does not hide a later good
                // one.
                continue;
            }
            if (auto url = Url::parse(normalised + "signup")) return *url;
        }
    }
    throw ClientError(kNoRegistration);
}

bool isNewer(std::string_view version, std::string_view than) {
    auto a = versionNumbers(version);
    auto b = versionNumbers(than);
    // Arrays compare from the first number on, as numbers: "1.10" is newer than "1.9" because 10 >
    // 9, where a text comparison would say the opposite.
    return a && b && *a > *b;
}

}  // namespace Metadata
