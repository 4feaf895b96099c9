#include "model/node.h"
#include "tools/model/operations.h"

namespace {

// Every node operation reads one JSON object from standard input and takes no options.
nlohmann::json nodeInput(const ModelInvocation& invocation) {
    if (!invocation.arguments.empty())
        throw UsageError("this operation takes no options: " + invocation.arguments.front());
    return readJsonInput(invocation);
}

}  // namespace

void addNodeOperations(ModelOperations& operations) {
    operations[{"node", "decode"}] = [](const ModelInvocation& invocation) {
        return std::optional(Node::decode(nodeInput(invocation)).encode());
    };
    operations[{"node", "validate"}] =
        [](const ModelInvocation& invocation) -> std::optional<nlohmann::json> {
        Node::decode(nodeInput(invocation)).validate();
        return std::nullopt;
    };
    operations[{"node", "server"}] = [](const ModelInvocation& invocation) {
        return std::optional(Node::server(nodeInput(invocation)).encode());
    };
    operations[{"node", "server-v7"}] = [](const ModelInvocation& invocation) {
        return std::optional(Node::serverV7(nodeInput(invocation)).encode());
    };
}
