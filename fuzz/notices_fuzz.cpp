// Route notices: decode throws only DecodingError, parseV7 never throws; both give notices
// that survive their own document form.
#include "fuzz/json_input.h"
#include "model/decoding_error.h"
#include "model/route_notice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = fuzzJson(data, size);
    if (!document) return 0;
    try {
        RouteNotice notice = RouteNotice::decode(*document);
        FUZZ_CHECK(RouteNotice::decode(notice.encode()) == notice);
        (void)notice.safeURL();
    } catch (const DecodingError&) {
    }
    if (auto notice = RouteNotice::parseV7(*document)) {
        FUZZ_CHECK(!notice->title.empty());
        FUZZ_CHECK(RouteNotice::decode(notice->encode()) == *notice);
    }
    if (document->is_array())
        for (const auto& entry : *document)
            (void)RouteNotice::parseV7(entry);
    return 0;
}
