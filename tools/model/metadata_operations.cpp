#include "model/metadata.h"
#include "model/network_defaults.h"
#include "platform/text/json.h"
#include "tools/model/operations.h"
#include "tools/model/options.h"

namespace {

using Json = nlohmann::json;

// A metadata object, or `null` for none: the only scalar these operations accept.
std::optional<Json> optionalMetadata(const ModelInvocation& invocation) {
    std::string text = invocation.readInput();
    // Trimming is done by position, without changing the text. For " null\n" first is 1 and last
    // is 4, so four characters are compared and match.
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    // Blank input has no first position, and compare() would throw out_of_range for it; the test
    // before it sends such input to the parser instead.
    if (first != std::string::npos && text.compare(first, last - first + 1, "null") == 0)
        return std::nullopt;
    return platform::parseJson(text);
}

Json urlText(const platform::url::Url& url) {
    return url.absoluteString();
}

}  // namespace

void addMetadataOperations(ModelOperations& operations) {
    operations.push_back({"metadata", "decode", "",
                          "the gateway's metadata document, plain or scrambled -> the metadata "
                          "object",
                          [](const ModelInvocation& invocation) {
                              ParsedOptions(invocation.arguments, {});
                              return std::optional(Metadata::decode(invocation.readInput()));
                          }});
    operations.push_back({"metadata", "scramble", "",
                          "any bytes -> their scrambled form, as the gateway sends it, as text",
                          [](const ModelInvocation& invocation) {
                              ParsedOptions(invocation.arguments, {});
                              return std::optional(
                                  Json(Metadata::scramble(invocation.readInput())));
                          }});
    operations.push_back(
        {"metadata", "gateway", "ADDRESS",
         "nothing -> ADDRESS as the client uses it as a login gateway (https, ends in /)",
         [](const ModelInvocation& invocation) {
             ParsedOptions options(invocation.arguments, {}, {}, 1);
             return std::optional(Json(Metadata::gateway(options.positional()[0])));
         },
         false});
    operations.push_back({"metadata", "official-website", "",
                          "metadata object or null -> the official website's address",
                          [](const ModelInvocation& invocation) {
                              ParsedOptions(invocation.arguments, {});
                              auto metadata = optionalMetadata(invocation);
                              return std::optional(urlText(
                                  Metadata::officialWebsiteURL(metadata ? &*metadata : nullptr)));
                          }});
    operations.push_back(
        {"metadata", "legal-url", "--path PATH [--gateway URL]...",
         "metadata object or null -> the address of the legal page at PATH",
         [](const ModelInvocation& invocation) {
             ParsedOptions options(invocation.arguments, {"--path"}, {"--gateway"});
             std::string path = options.required("--path");
             auto metadata = optionalMetadata(invocation);
             return std::optional(urlText(Metadata::legalURL(path, metadata ? &*metadata : nullptr,
                                                             options.all("--gateway"))));
         }});
    operations.push_back(
        {"metadata", "mirror-website", "", "metadata object -> the mirror website's address",
         [](const ModelInvocation& invocation) {
             ParsedOptions(invocation.arguments, {});
             return std::optional(urlText(Metadata::mirrorWebsiteURL(readJsonInput(invocation))));
         }});
    operations.push_back(
        {"metadata", "registration-url", "", "metadata object -> the sign-up page's address",
         [](const ModelInvocation& invocation) {
             ParsedOptions(invocation.arguments, {});
             return std::optional(urlText(Metadata::registrationURL(readJsonInput(invocation))));
         }});
    operations.push_back({"metadata", "is-newer", "VERSION THAN",
                          "nothing -> true when dotted VERSION is newer than THAN, else false",
                          [](const ModelInvocation& invocation) {
                              ParsedOptions options(invocation.arguments, {}, {}, 2);
                              return std::optional(Json(Metadata::isNewer(
                                  options.positional()[0], options.positional()[1])));
                          },
                          false});
    operations.push_back({"metadata", "user-agent", "",
                          "nothing -> the client's HTTP user agent, as text",
                          [](const ModelInvocation& invocation) {
                              ParsedOptions(invocation.arguments, {});
                              return std::optional(Json(std::string(NetworkDefaults::userAgent)));
                          },
                          false});
}
