// URLs: parsing never throws; parts that make a URL parse back to the same parts.
#include "fuzz/fuzz_check.h"
#include "platform/url/url.h"

using platform::url::Components;
using platform::url::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzzText(data, size);
    if (auto parts = Components::parse(text)) {
        if (auto again = parts->text()) FUZZ_CHECK(Components::parse(*again) == parts);
        Components changed = *parts;
        changed.setPath(text);
        if (auto made = changed.text()) FUZZ_CHECK(Components::parse(*made) == changed);
    }
    if (auto url = Url::parse(text)) {
        FUZZ_CHECK(Url::parse(url->absoluteString()) == url);
        FUZZ_CHECK(Url::fromComponents(url->components()) == url);
    }
    return 0;
}
