// Session and saved login: DecodingError only (a node's included); encode then decode gives the
// same document.
#include "fuzz/json_input.h"
#include "model/decoding_error.h"
#include "model/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = fuzzJson(data, size);
    if (!document) return 0;
    try {
        Session session = Session::decode(*document);
        nlohmann::json encoded = session.encode();
        FUZZ_CHECK(Session::decode(encoded).encode() == encoded);
        (void)session.displayPeriod();
    } catch (const DecodingError&) {
    }
    try {
        SavedLogin login = SavedLogin::decode(*document);
        FUZZ_CHECK(SavedLogin::decode(login.encode()) == login);
    } catch (const DecodingError&) {
    }
    return 0;
}
