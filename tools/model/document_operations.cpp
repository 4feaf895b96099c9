/*
 * Fills the operation list with entries that turn a JSON document from standard input into a model
 * object and print something derived from it. An entry pairs its help text with a lambda that
 * checks the arguments first and reads the input second, so wrong usage is reported without
 * waiting for a document. The lambdas catch nothing: a usage mistake or a refusal by the model
 * travels to the caller as an exception. What they return decides the output, where a filled
 * optional is printed and an empty one prints nothing.
 */
#include "model/decimal_integer.h"
#include "model/network_defaults.h"
#include "model/node.h"
#include "model/route_notice.h"
#include "model/session.h"
#include "tools/model/operations.h"
#include "tools/model/options.h"

namespace {

using Json = nlohmann::json;

// Operations that read one JSON document and take no options.
Json plainInput(const ModelInvocation& invocation) {
    // The temporary exists only for its constructor's check: no option names and zero plain
    // arguments are allowed, so anything after the operation's name throws UsageError before
    // standard input is touched.
    ParsedOptions(invocation.arguments, {});
    return readJsonInput(invocation);
}

}  // namespace

void addNodeDocumentOperations(ModelOperations& operations) {
    operations.push_back({"node", "outbound", "[--resolved-address ADDRESS]",
                          "node object -> the proxy core's outbound for it (tag \"proxy\"); "
                          "ADDRESS replaces the server's name",
                          [](const ModelInvocation& invocation) {
                              ParsedOptions options(invocation.arguments, {"--resolved-address"});
                              Node node = Node::decode(readJsonInput(invocation));
                              // Without the option, value() is an empty optional and is handed on
                              // as such, which leaves the choice of server name to outbound().
                              return std::optional(
                                  node.outbound(options.value("--resolved-address")));
                          }});
    operations.push_back(
        {"node", "configuration", "[--port PORT] [--resolved-address ADDRESS]",
         "node object -> the proxy core's whole configuration, listening on 127.0.0.1:PORT "
         "(default " +
             std::to_string(NetworkDefaults::localProxyPort) + ")",
         [](const ModelInvocation& invocation) {
             ParsedOptions options(invocation.arguments, {"--port", "--resolved-address"});
             std::int64_t port = NetworkDefaults::localProxyPort;
             // The default stands unless --port is given. "8080" replaces it with 8080, while
             // "abc" does not parse and ends in a UsageError, exit status 64, before the node is
             // read.
             if (auto text = options.value("--port")) {
                 auto parsed = parseDecimalInteger(*text);
                 if (!parsed) throw UsageError("--port needs a decimal integer: " + *text);
                 port = *parsed;
             }
             Node node = Node::decode(readJsonInput(invocation));
             return std::optional(node.configuration(port, options.value("--resolved-address")));
         }});
    operations.push_back(
        {"node", "validate-core", "",
         "node object -> nothing when the proxy core accepts its configuration; else why (exit 1)",
         [](const ModelInvocation& invocation) -> std::optional<Json> {
             // Only an exception can report a refusal here; returning normally leads to the empty
             // result, no output and exit status 0.
             Node::decode(plainInput(invocation)).validateCore();
             return std::nullopt;
         }});
}

void addNoticeOperations(ModelOperations& operations) {
    operations.push_back(
        {"notice", "decode", "", "notice object -> the notice as the client stores it",
         [](const ModelInvocation& invocation) {
             // Going through decode() and encode() prints what the typed notice holds instead of
             // echoing the input.
             return std::optional(RouteNotice::decode(plainInput(invocation)).encode());
         }});
    operations.push_back({"notice", "parse-v7", "",
                          "gateway route-list entry, V7 format -> its notice, or null when it is "
                          "not a notice",
                          [](const ModelInvocation& invocation) {
                              auto notice = RouteNotice::parseV7(plainInput(invocation));
                              // Json() is a JSON null inside a filled optional, so "null" is
                              // printed; std::nullopt would print nothing.
                              return std::optional(notice ? notice->encode() : Json());
                          }});
    operations.push_back({"notice", "safe-url", "",
                          "notice object -> its link as text when it is https or mailto, else "
                          "null",
                          [](const ModelInvocation& invocation) {
                              auto url = RouteNotice::decode(plainInput(invocation)).safeURL();
                              // Both branches are Json so that the conditional has a single type;
                              // a missing link again prints as null.
                              return std::optional(url ? Json(url->absoluteString()) : Json());
                          }});
}

void addSessionOperations(ModelOperations& operations) {
    operations.push_back(
        {"session", "decode", "", "session object -> the session as the client stores it",
         [](const ModelInvocation& invocation) {
             return std::optional(Session::decode(plainInput(invocation)).encode());
         }});
    operations.push_back({"session", "display-period", "",
                          "session object -> its period as shown to the user, as text",
                          [](const ModelInvocation& invocation) {
                              return std::optional(
                                  Json(Session::decode(plainInput(invocation)).displayPeriod()));
                          }});
    operations.push_back({"saved-login", "decode", "",
                          "saved-login object -> the saved login as the client stores it",
                          [](const ModelInvocation& invocation) {
                              return std::optional(
                                  SavedLogin::decode(plainInput(invocation)).encode());
                          }});
}
