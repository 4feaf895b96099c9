/*
 * Cuts URI text into parts and joins parts into text. Parsing takes two steps: uriparser accepts
 * or refuses the text, then split cuts it at its delimiters and relies on that verdict. Composing
 * parses its own result and compares the parts, so a Url made by either factory holds text and
 * parts that agree.
 */
#include "platform/url/url.h"

#include <uriparser/Uri.h>

namespace platform::url {
namespace {

bool isValidReference(std::string_view text) {
    UriUriA uri;
    const char* errorPos = nullptr;
    int result = uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPos);
    // Only the verdict is used, so the members the parser allocated are released at once.
    if (result == URI_SUCCESS) uriFreeUriMembersA(&uri);
    return result == URI_SUCCESS;
}

// Splitting a reference that is known to be valid is unambiguous (RFC 3986, appendix B); the
// parser only vouches for validity, since it keeps no text of the whole path.
Components split(std::string_view text) {
    Components parts;
    // A colon ends a scheme only if no "/", "?" or "#" comes before it: "/a:b" stops at the "/"
    // and has no scheme.
    auto schemeEnd = text.find_first_of(":/?#");
    if (schemeEnd != std::string_view::npos && schemeEnd > 0 && text[schemeEnd] == ':') {
        parts.scheme = std::string(text.substr(0, schemeEnd));
        text.remove_prefix(schemeEnd + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        // With no delimiter left, find gives npos and min takes the rest of the text.
        auto end = std::min(text.find_first_of("/?#"), text.size());
        std::string_view authority = text.substr(0, end);
        text.remove_prefix(end);
        if (auto at = authority.find('@'); at != std::string_view::npos) {
            parts.userinfo = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        // An IP literal has colons of its own, so its end is the "]": "[::1]:8080" gives 5.
        // Validation ensures the bracket is there; otherwise npos + 1 would wrap to 0.
        std::size_t hostEnd = authority.starts_with('[')
                                  ? authority.find(']') + 1
                                  : std::min(authority.find(':'), authority.size());
        parts.host = std::string(authority.substr(0, hostEnd));
        authority.remove_prefix(hostEnd);
        if (authority.starts_with(':')) parts.port = std::string(authority.substr(1));
    }
    auto pathEnd = std::min(text.find_first_of("?#"), text.size());
    parts.path = std::string(text.substr(0, pathEnd));
    text.remove_prefix(pathEnd);
    if (text.starts_with('?')) {
        auto end = std::min(text.find('#'), text.size());
        // The text still starts with "?", so "?q#f" has end 2 and a query of one character.
        parts.query = std::string(text.substr(1, end - 1));
        text.remove_prefix(end);
    }
    if (text.starts_with('#')) parts.fragment = std::string(text.substr(1));
    return parts;
}

// "%" is not in the set, so setPath escapes it; bytes from 0x80 up fail too and are escaped one by
// one.
bool allowedInPath(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

}  // namespace

std::optional<Components> Components::parse(std::string_view text) {
    if (!isValidReference(text)) return std::nullopt;
    return split(text);
}

void Components::setPath(std::string_view decoded) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The path is emptied before the input is read, so decoded must not be a view into it.
    path.clear();
    for (char ch : decoded) {
        auto c = static_cast<unsigned char>(ch);
        if (allowedInPath(c)) {
            path += ch;
        } else {
            path += '%';
            path += kHex[c >> 4];
            path += kHex[c & 0xF];
        }
    }
}

std::optional<std::string> Components::text() const {
    // User information or a port alone also brings the "//". The host then reads back as empty
    // rather than absent, so such parts are refused by the comparison below.
    bool authority = userinfo || host || port;
    // Without the slash, host "h" and path "relative" would run together as "hrelative".
    if (authority && !path.empty() && !path.starts_with('/')) return std::nullopt;
    if (!authority && path.starts_with("//")) return std::nullopt;
    std::string out;
    if (scheme) out += *scheme + ":";
    if (authority) {
        out += "//";
        if (userinfo) out += *userinfo + "@";
        out += host.value_or("");
        if (port) out += ":" + *port;
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    // A part holding a delimiter ("/" in a host, "@" in user information, ...) would read back
    // as other parts: that is no URL of these parts.
    auto back = parse(out);
    if (!back || *back != *this) return std::nullopt;
    return out;
}

std::optional<Url> Url::parse(std::string_view text) {
    auto parts = Components::parse(text);
    if (!parts) return std::nullopt;
    return Url(std::string(text), std::move(*parts));
}

std::optional<Url> Url::fromComponents(const Components& components) {
    auto text = components.text();
    if (!text) return std::nullopt;
    return Url(std::move(*text), components);
}

}  // namespace platform::url
