// marrowlink-model GROUP OPERATION [OPTIONS]: the data model for scripts and debugging.
// Exit 0 with the result on standard output; 1 with a ClientError's message; 2 for any other
// failure (bad JSON, a decoding error); 64 for wrong usage.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>

#include "model/client_error.h"
#include "platform/text/json.h"
#include "tools/model/operations.h"

namespace {

constexpr int kUsage = 64;

std::string readAll(std::istream& in) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

nlohmann::json readJsonInput(const ModelInvocation& invocation) {
    return platform::parseJson(invocation.readInput());
}

int main(int argc, char** argv) {
    ModelOperations operations;
    addNodeOperations(operations);
    addNodeDocumentOperations(operations);
    addNoticeOperations(operations);
    addSessionOperations(operations);
    addMetadataOperations(operations);

    if (argc < 3) {
        std::cerr << "usage: marrowlink-model GROUP OPERATION [OPTIONS]\n";
        return kUsage;
    }
    auto found = operations.find({argv[1], argv[2]});
    if (found == operations.end()) {
        std::cerr << "unknown operation: " << argv[1] << ' ' << argv[2] << '\n';
        return kUsage;
    }
    std::optional<std::string> input;
    ModelInvocation invocation{
        std::vector<std::string>(argv + 3, argv + argc),
        [&input]() -> std::string {
            if (!input) input = readAll(std::cin);
            return *input;
        },
    };
    try {
        auto result = found->second(invocation);
        if (result) std::cout << result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        std::cout.flush();
        return std::cout ? 0 : 2;
    } catch (const UsageError& e) {
        std::cerr << "usage: " << e.what() << '\n';
        return kUsage;
    } catch (const ClientError& e) {
        std::cerr << e.message() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "marrowlink-model: " << e.what() << '\n';
        return 2;
    }
}
