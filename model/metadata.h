#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/url.h"

// The gateway's metadata document and the entry points it names. Stateless; safe on any thread.
namespace Metadata {

// The scrambled form: the Base64 text of the document cut into pieces of kScrambleDataPerBlock
// characters, each written reversed and padded with filler to kScrambleBlockLength characters.
// A rest of at most one block length stays as it is, so a short document is plain Base64.
inline constexpr std::size_t kScrambleBlockLength = 7;
inline constexpr std::size_t kScrambleDataPerBlock = 4;
static_assert(kScrambleDataPerBlock < kScrambleBlockLength);

// The metadata object: the body itself when it is an object with "api_gateway", else the
// unscrambled "message" member or, failing that, the unscrambled body. Throws ClientError
// "入口配置解析失败" for text that is no Base64 or a document that is no object, and the JSON
// parser's error for decoded bytes that are no JSON.
nlohmann::json decode(std::string_view bytes);

// The gateway's side of decode: the scrambled text of `bytes` (deterministic filler).
std::string scramble(std::string_view bytes);

// A gateway address as the client uses it: https with a host, the path "/clients/" when there
// is none, always ending in "/". Throws ClientError.
std::string gateway(std::string_view text);

// The product's website; built once, on first use.
const platform::url::Url& defaultOfficialWebsite();

// `metadata` may be null (no document). These fall back to the default website, never throw.
platform::url::Url officialWebsiteURL(const nlohmann::json* metadata);
platform::url::Url legalURL(std::string_view path, const nlohmann::json* metadata,
                            const std::vector<std::string>& gateways);

// Throw ClientError when the document names no usable address.
platform::url::Url mirrorWebsiteURL(const nlohmann::json& metadata);
platform::url::Url registrationURL(const nlohmann::json& metadata);

// Dotted versions of up to four decimal numbers; unreadable text is never newer nor older.
bool isNewer(std::string_view version, std::string_view than);

}  // namespace Metadata
