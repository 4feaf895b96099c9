/*
 * Registers the node operations that take a single JSON object and no arguments. Input passes
 * through one shared helper, which rejects arguments before reading, then through a Node function
 * that builds the node. The result is either the node encoded again or, for validation, nothing.
 */
#include "model/node.h"
#include "tools/model/operations.h"

namespace {

// Every node operation reads one JSON object from standard input and takes no options.
nlohmann::json nodeInput(const ModelInvocation& invocation) {
    // Checked first so that a stray argument is reported without waiting for input; the message
    // names the first one.
    if (!invocation.arguments.empty())
        throw UsageError("this operation takes no options: " + invocation.arguments.front());
    return readJsonInput(invocation);
}

}  // namespace

void addNodeOperations(ModelOperations& operations) {
    operations.push_back({"node", "decode", "",
                          "node object -> the node as the client stores it, every field present",
                          [](const ModelInvocation& invocation) {
                              return std::optional(Node::decode(nodeInput(invocation)).encode());
                          }});
    operations.push_back(
        {"node", "validate", "",
         "node object -> nothing when the line is usable; else the first problem (exit 1)",
         [](const ModelInvocation& invocation) -> std::optional<nlohmann::json> {
             // A problem surfaces as an exception, so reaching the return below means the node
             // passed.
             Node::decode(nodeInput(invocation)).validate();
             return std::nullopt;
         }});
    operations.push_back({"node", "server", "",
                          "gateway server record, older format -> its node, validated",
                          [](const ModelInvocation& invocation) {
                              // The format is chosen by the operation's name, not detected from
                              // the record; the V7 format has its own entry below.
                              return std::optional(Node::server(nodeInput(invocation)).encode());
                          }});
    operations.push_back({"node", "server-v7", "",
                          "gateway server record, V7 format -> its node, validated",
                          [](const ModelInvocation& invocation) {
                              return std::optional(Node::serverV7(nodeInput(invocation)).encode());
                          }});
}
