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
        // What parse refuses is refused when its root entries are replaced too.
        bool refused = false;
        try {
            plist::replaceRootEntries(input, {});
        } catch (const plist::Error&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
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

    // Replacing root keys: every other value is kept as read, and the result reads back as the
    // changed tree. The first key is replaced, the second removed, and one added.
    if (value->isDictionary()) {
        const auto names = value->keys();
        const plist::Value added = plist::Value::string("added");
        std::vector<plist::RootChange> changes;
        plist::Value expected = *value;
        if (!names.empty()) {
            changes.push_back({names[0], &added});
            expected.set(names[0], added);
        }
        if (names.size() > 1) {
            changes.push_back({names[1], nullptr});
            expected.remove(names[1]);
        }
        changes.push_back({"fuzz added key", &added});
        expected.set("fuzz added key", added);
        const std::string replaced = plist::replaceRootEntries(input, changes);
        FUZZ_CHECK(plist::parse(replaced) == expected);
        FUZZ_CHECK(plist::replaceRootEntries(xml, changes) == plist::toXml(expected));

        // The first key's value, found where it lies and written over in place.
        std::vector<plist::Located> found;
        plist::Value located = plist::parseLocating(input, names.empty() ? "" : names[0], 1, found);
        FUZZ_CHECK(located == *value);
        if (!names.empty() && !input.starts_with("bplist00")) {
            FUZZ_CHECK(found.size() == 1 && found[0].value == value->get(names[0])->view());
            plist::Value one = *value;
            one.set(names[0], added);
            FUZZ_CHECK(plist::parse(
                           plist::replaceSpans(input, {{found[0].span, added.view(), 1}})) == one);
        }
    }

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
