#include "model/decimal_integer.h"
#include "model/node.h"
#include "model/route_notice.h"
#include "model/session.h"
#include "tools/model/operations.h"
#include "tools/model/options.h"

namespace {

using Json = nlohmann::json;

// Operations that read one JSON document and take no options.
Json plainInput(const ModelInvocation& invocation) {
    ParsedOptions(invocation.arguments, {});
    return readJsonInput(invocation);
}

}  // namespace

void addNodeDocumentOperations(ModelOperations& operations) {
    operations[{"node", "outbound"}] = [](const ModelInvocation& invocation) {
        ParsedOptions options(invocation.arguments, {"--resolved-address"});
        Node node = Node::decode(readJsonInput(invocation));
        return std::optional(node.outbound(options.value("--resolved-address")));
    };
    operations[{"node", "configuration"}] = [](const ModelInvocation& invocation) {
        ParsedOptions options(invocation.arguments, {"--port", "--resolved-address"});
        std::int64_t port = 8303;
        if (auto text = options.value("--port")) {
            auto parsed = parseDecimalInteger(*text);
            if (!parsed) throw UsageError("--port needs a decimal integer: " + *text);
            port = *parsed;
        }
        Node node = Node::decode(readJsonInput(invocation));
        return std::optional(node.configuration(port, options.value("--resolved-address")));
    };
    operations[{"node", "validate-core"}] =
        [](const ModelInvocation& invocation) -> std::optional<Json> {
        Node::decode(plainInput(invocation)).validateCore();
        return std::nullopt;
    };
}

void addNoticeOperations(ModelOperations& operations) {
    operations[{"notice", "decode"}] = [](const ModelInvocation& invocation) {
        return std::optional(RouteNotice::decode(plainInput(invocation)).encode());
    };
    operations[{"notice", "parse-v7"}] = [](const ModelInvocation& invocation) {
        auto notice = RouteNotice::parseV7(plainInput(invocation));
        return std::optional(notice ? notice->encode() : Json());
    };
    operations[{"notice", "safe-url"}] = [](const ModelInvocation& invocation) {
        auto url = RouteNotice::decode(plainInput(invocation)).safeURL();
        return std::optional(url ? Json(url->absoluteString()) : Json());
    };
}

void addSessionOperations(ModelOperations& operations) {
    operations[{"session", "decode"}] = [](const ModelInvocation& invocation) {
        return std::optional(Session::decode(plainInput(invocation)).encode());
    };
    operations[{"session", "display-period"}] = [](const ModelInvocation& invocation) {
        return std::optional(Json(Session::decode(plainInput(invocation)).displayPeriod()));
    };
    operations[{"saved-login", "decode"}] = [](const ModelInvocation& invocation) {
        return std::optional(SavedLogin::decode(plainInput(invocation)).encode());
    };
}
