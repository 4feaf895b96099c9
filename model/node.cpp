/*
 * Constructs, compares, encodes and decodes proxy nodes. Equality and encoding walk kTextFields
 * for the texts and handle the other members by hand. Decoding runs through one template for both
 * overloads: it builds a node from id and name, then overwrites a default only where the record
 * has a value, with type errors coming from json_fields.
 */
#include "model/node.h"

#include <string>

#include "model/decoding_error.h"
#include "model/json_fields.h"
#include "platform/text/unicode.h"
#include "platform/text/uuid.h"

namespace {

using Json = nlohmann::json;

// Text members paired with their JSON keys, so equality and encoding cannot miss one.
struct TextField {
    const char* key;
    std::string Node::*member;
};

// A new text member needs a row here, a larger count and its own line in decodeNode, which does
// not use this table. If the count exceeds the rows, the extra entries hold a null key and a null
// member pointer, and the loops would use them.
constexpr std::array<TextField, 20> kTextFields = {{
    {"id", &Node::id},
    {"name", &Node::name},
    {"host", &Node::host},
    {"password", &Node::password},
    {"sni", &Node::sni},
    {"uuid", &Node::uuid},
    {"username", &Node::username},
    {"method", &Node::method},
    {"transport", &Node::transport},
    {"path", &Node::path},
    {"transportHost", &Node::transportHost},
    {"serviceName", &Node::serviceName},
    {"flow", &Node::flow},
    {"realityPublicKey", &Node::realityPublicKey},
    {"realityShortID", &Node::realityShortID},
    {"alpn", &Node::alpn},
    {"congestionControl", &Node::congestionControl},
    {"obfsPassword", &Node::obfsPassword},
    {"customJSON", &Node::customJSON},
    {"countryCode", &Node::countryCode},
}};

// Absent or null members take the field's default. A tree that is not const gives its texts up.
std::optional<std::string> decodeText(const Json& object, const char* key) {
    return json_fields::optionalText(object, "node", key);
}
std::optional<std::string> decodeText(Json& object, const char* key) {
    return json_fields::takeOptionalText(object, "node", key);
}
std::optional<bool> decodeFlag(const Json& object, const char* key) {
    return json_fields::optionalFlag(object, "node", key);
}
std::optional<std::int64_t> decodeInteger(const Json& object, const char* key) {
    return json_fields::optionalInteger(object, "node", key);
}

}  // namespace

// Only a missing id gets a UUID; an empty string given as id is kept. Members that Init does not
// carry, such as method and path, take their in-class defaults.
Node::Node(Init init)
    : id(init.id ? std::move(*init.id) : platform::randomUUID()),
      name(std::move(init.name)),
      host(std::move(init.host)),
      port(init.port),
      password(std::move(init.password)),
      sni(std::move(init.sni)),
      manual(init.manual),
      kind(init.kind),
      countryCode(normalizeCountryCode(init.countryCode)) {}

std::string Node::normalizeCountryCode(std::string_view text) {
    // " us " becomes "US", while "USA" and "U1" become "".
    std::string code = platform::text::upper(platform::text::trim(text));
    // Two scalars in A-Z are two bytes and two characters, so the byte test is the whole rule.
    auto latinCapital = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (code.size() == 2 && latinCapital(code[0]) && latinCapital(code[1])) return code;
    return {};
}

// Canonical equivalence means that an "é" stored as one code point equals "e" followed by a
// combining accent, so equal nodes can differ in their bytes.
bool Node::operator==(const Node& other) const {
    for (const auto& field : kTextFields)
        if (!platform::text::canonicallyEqual(this->*field.member, other.*field.member))
            return false;
    return port == other.port && manual == other.manual && kind == other.kind &&
           tlsEnabled == other.tlsEnabled && sortOrder == other.sortOrder;
}

nlohmann::json Node::encode() const {
    Json object = Json::object();
    // Empty texts are written too. Decoding keeps a present "" as it is, so an emptied path comes
    // back empty and not as the default "/".
    for (const auto& field : kTextFields)
        object[field.key] = this->*field.member;
    object["port"] = port;
    object["manual"] = manual;
    object["kind"] = std::string(kind.rawValue());
    object["tlsEnabled"] = tlsEnabled;
    // Left out rather than written as 0, so that decoding gives back a node without a sort order.
    if (sortOrder) object["sortOrder"] = *sortOrder;
    return object;
}

namespace {

// `Object` is Json (texts moved out) or const Json (texts copied).
template <typename Object>
Node decodeNode(Object& object) {
    // Without this check a non-object would look like a record lacking every key, and the error
    // would wrongly blame "name".
    json_fields::requireObject(object, "node");

    // Keys are read in the order of the fields, so the first bad key is the one reported.
    std::optional<std::string> id = decodeText(object, "id");
    std::optional<std::string> name = decodeText(object, "name");
    if (!name) throw DecodingError("node key \"name\": required");

    // A record without an id gets a new UUID on each decode, so decoding it twice gives two
    // unequal nodes.
    Node node({.id = std::move(id), .name = std::move(*name)});
    // An absent or null key leaves the field alone, so method stays "aes-128-gcm" and transport
    // stays "tcp".
    auto text = [&object](const char* key, std::string& field) {
        if (auto value = decodeText(object, key)) field = std::move(*value);
    };
    text("host", node.host);
    node.port = decodeInteger(object, "port").value_or(443);
    text("password", node.password);
    text("sni", node.sni);
    node.manual = decodeFlag(object, "manual").value_or(true);
    // An absent kind keeps the default trojan, but a text that names no known protocol is an
    // error, so a line is never taken for another kind.
    if (auto raw = decodeText(object, "kind")) {
        auto protocol = NodeProtocol::fromRawValue(*raw);
        if (!protocol) throw DecodingError("node key \"kind\": unknown protocol \"" + *raw + "\"");
        node.kind = *protocol;
    }
    text("uuid", node.uuid);
    text("username", node.username);
    text("method", node.method);
    node.tlsEnabled = decodeFlag(object, "tlsEnabled").value_or(true);
    text("transport", node.transport);
    text("path", node.path);
    text("transportHost", node.transportHost);
    text("serviceName", node.serviceName);
    text("flow", node.flow);
    text("realityPublicKey", node.realityPublicKey);
    text("realityShortID", node.realityShortID);
    text("alpn", node.alpn);
    text("congestionControl", node.congestionControl);
    text("obfsPassword", node.obfsPassword);
    text("customJSON", node.customJSON);
    text("countryCode", node.countryCode);
    // The constructor normalised only its own empty country code, so the text read from the record
    // has to go through the rule here. A bad code becomes "" and does not fail the decode.
    node.countryCode = Node::normalizeCountryCode(node.countryCode);
    node.sortOrder = decodeInteger(object, "sortOrder");
    return node;
}

}  // namespace

Node Node::decode(const nlohmann::json& object) {
    // `object` is const, so the template's Object is const Json and the copying decodeText
    // overload is chosen.
    return decodeNode(object);
}

Node Node::decode(nlohmann::json&& object) {
    // A named rvalue reference is an lvalue, so Object is deduced as plain Json and the moving
    // overload is chosen. If decoding throws midway, texts read before that point have already
    // left the caller's tree.
    return decodeNode(object);
}
