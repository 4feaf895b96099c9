// Property lists: parse throws only Error; what it accepts comes back exactly from both
// encodings, and copies of it are the same value with the same bytes. XML that our reader
// accepts means the same to libplist; what we write, in either form, reads back the same there,
// and our XML is in the bytes libplist itself would write.
#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/netprefs/plist.h"

namespace plist = platform::plist;

namespace {

struct PlistFree {
    void operator()(plist_t node) const noexcept { plist_free(node); }
};
using Owned = std::unique_ptr<void, PlistFree>;

std::string freed(char* bytes, uint32_t length) {
    std::string text = bytes == nullptr ? std::string() : std::string(bytes, length);
    std::free(bytes);
    return text;
}

// A tree libplist read, as a value of ours (through libplist's binary form); none when it read
// nothing or something we refuse to hold.
std::optional<plist::Value> asOurs(plist_t root) {
    if (root == nullptr) return std::nullopt;
    Owned owned(root);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    try {
        return plist::parse(freed(bytes, length));
    } catch (const plist::Error&) {
        return std::nullopt;
    }
}

// What libplist reads from XML bytes.
std::optional<plist::Value> libplistReading(std::string_view xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    return asOurs(root);
}

// What libplist reads from our binary form.
std::optional<plist::Value> libplistBinaryReading(const std::string& binary) {
    plist_t root = nullptr;
    plist_from_bin(binary.data(), static_cast<uint32_t>(binary.size()), &root);
    return asOurs(root);
}

// libplist's own XML text of a value of ours.
std::string libplistXml(const std::string& binary) {
    plist_t root = nullptr;
    plist_from_bin(binary.data(), static_cast<uint32_t>(binary.size()), &root);
    FUZZ_CHECK(root != nullptr);
    Owned owned(root);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &bytes, &length);
    return freed(bytes, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzText(data, size);
    std::optional<plist::Value> value;
    try {
        value.emplace(plist::parse(input));
    } catch (const plist::Error&) {
        return 0;
    }
    const std::string binary = plist::toBinary(*value);
    const std::string xml = plist::toXml(*value);
    FUZZ_CHECK(plist::parse(binary) == *value);
    FUZZ_CHECK(plist::parse(xml) == *value);
    FUZZ_CHECK(plist::toXml(plist::parse(xml)) == xml);

    if (!input.starts_with("bplist")) FUZZ_CHECK(libplistReading(input) == *value);
    FUZZ_CHECK(libplistReading(xml) == *value);
    FUZZ_CHECK(libplistBinaryReading(binary) == *value);
    // libplist drops the sign of zeros and NaNs and writes years before 1000 short; elsewhere
    // the bytes are its own.
    if (xml.find("-0.0</real>") == std::string::npos &&
        xml.find("-nan</real>") == std::string::npos && xml.find("<date>0") == std::string::npos)
        FUZZ_CHECK(libplistXml(binary) == xml);

    // Replacing every key: each is read as parse reads it and holds false in its place.
    std::vector<std::string_view> keys;
    const auto names = value->keys();
    keys.assign(names.begin(), names.end());
    plist::Value placeholders = *value;
    for (const auto& key : names)
        placeholders.set(key, plist::Value::boolean(false));
    FUZZ_CHECK(plist::parseForReplacing(input, keys) == placeholders);

    plist::Value copy = *value;
    FUZZ_CHECK(copy == *value);
    FUZZ_CHECK(plist::toBinary(copy) == binary);
    for (const auto& key : value->keys()) {
        auto item = value->get(key);
        FUZZ_CHECK(item && *item == *value->get(key));
        (void)item->asString();
        copy.set(key, *item);
    }
    for (std::size_t i = 0; i < value->size(); ++i)
        (void)value->at(i)->asString();
    FUZZ_CHECK(copy == *value);
    return 0;
}
