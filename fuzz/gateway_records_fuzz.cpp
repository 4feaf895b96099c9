// Gateway server records, both formats: DecodingError or ClientError, else a node that passes
// validation and survives its own document form.
#include "fuzz/json_input.h"
#include "model/client_error.h"
#include "model/decoding_error.h"
#include "model/node.h"

namespace {

void check(Node (*read)(const nlohmann::json&), const nlohmann::json& record) {
    std::optional<Node> node;
    try {
        node.emplace(read(record));
    } catch (const DecodingError&) {
        return;
    } catch (const ClientError&) {
        return;
    }
    node->validate();  // promised: the result is validated
    FUZZ_CHECK(Node::decode(node->encode()) == *node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto document = fuzzJson(data, size);
    if (!document) return 0;
    check(&Node::server, *document);
    check(&Node::serverV7, *document);
    return 0;
}
