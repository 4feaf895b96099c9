// Node documents: decode throws only DecodingError; a decoded node encodes to a document that
// decodes to the same node; its derived documents never fail.
#include "fuzz/json_input.h"
#include "model/client_error.h"
#include "model/decoding_error.h"
#include "model/node.h"

namespace {

void check(const nlohmann::json& document) {
    std::optional<Node> node;
    try {
        node.emplace(Node::decode(document));
    } catch (const DecodingError&) {
        return;
    }
    nlohmann::json encoded = node->encode();
    FUZZ_CHECK(Node::decode(encoded) == *node);
    FUZZ_CHECK(Node::decode(encoded).encode() == encoded);
    (void)node->outbound();
    (void)node->configuration(8303, std::string("192.0.2.1"));
    try {
        node->validate();
    } catch (const ClientError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = fuzzJson(data, size);
    if (!document) return 0;
    check(*document);
    if (document->is_array())
        for (const auto& element : *document)
            check(element);
    return 0;
}
