// Property lists: parse throws only Error; what it accepts comes back exactly from both
// encodings, and copies of it are the same value with the same bytes.
#include <optional>

#include "fuzz/fuzz_check.h"
#include "platform/netprefs/plist.h"

namespace plist = platform::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<plist::Value> value;
    try {
        value.emplace(plist::parse(fuzzText(data, size)));
    } catch (const plist::Error&) {
        return 0;
    }
    const std::string binary = plist::toBinary(*value);
    const std::string xml = plist::toXml(*value);
    FUZZ_CHECK(plist::parse(binary) == *value);
    FUZZ_CHECK(plist::parse(xml) == *value);
    FUZZ_CHECK(plist::toXml(plist::parse(xml)) == xml);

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
