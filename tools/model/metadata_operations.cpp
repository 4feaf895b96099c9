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
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    if (first != std::string::npos && text.compare(first, last - first + 1, "null") == 0)
        return std::nullopt;
    return platform::parseJson(text);
}

Json urlText(const platform::url::Url& url) {
    return url.absoluteString();
}

}  // namespace

void addMetadataOperations(ModelOperations& operations) {
    operations[{"metadata", "decode"}] = [](const ModelInvocation& invocation) {
        ParsedOptions(invocation.arguments, {});
        return std::optional(Metadata::decode(invocation.readInput()));
    };
    operations[{"metadata", "scramble"}] = [](const ModelInvocation& invocation) {
        ParsedOptions(invocation.arguments, {});
        return std::optional(Json(Metadata::scramble(invocation.readInput())));
    };
    operations[{"metadata", "gateway"}] = [](const ModelInvocation& invocation) {
        ParsedOptions options(invocation.arguments, {}, {}, 1);
        return std::optional(Json(Metadata::gateway(options.positional()[0])));
    };
    operations[{"metadata", "official-website"}] = [](const ModelInvocation& invocation) {
        ParsedOptions(invocation.arguments, {});
        auto metadata = optionalMetadata(invocation);
        return std::optional(
            urlText(Metadata::officialWebsiteURL(metadata ? &*metadata : nullptr)));
    };
    operations[{"metadata", "legal-url"}] = [](const ModelInvocation& invocation) {
        ParsedOptions options(invocation.arguments, {"--path"}, {"--gateway"});
        std::string path = options.required("--path");
        auto metadata = optionalMetadata(invocation);
        return std::optional(urlText(
            Metadata::legalURL(path, metadata ? &*metadata : nullptr, options.all("--gateway"))));
    };
    operations[{"metadata", "mirror-website"}] = [](const ModelInvocation& invocation) {
        ParsedOptions(invocation.arguments, {});
        return std::optional(urlText(Metadata::mirrorWebsiteURL(readJsonInput(invocation))));
    };
    operations[{"metadata", "registration-url"}] = [](const ModelInvocation& invocation) {
        ParsedOptions(invocation.arguments, {});
        return std::optional(urlText(Metadata::registrationURL(readJsonInput(invocation))));
    };
    operations[{"metadata", "is-newer"}] = [](const ModelInvocation& invocation) {
        ParsedOptions options(invocation.arguments, {}, {}, 2);
        return std::optional(
            Json(Metadata::isNewer(options.positional()[0], options.positional()[1])));
    };
    operations[{"metadata", "user-agent"}] = [](const ModelInvocation& invocation) {
        ParsedOptions(invocation.arguments, {});
        return std::optional(Json(std::string(NetworkDefaults::userAgent)));
    };
}
