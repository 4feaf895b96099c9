// marrowlink-codesign: signs executables for the helper's trust check and prints the
// requirement that the helper's installed requirement file must hold for them.
//
//   marrowlink-codesign sign --key KEY.pem --identifier ID PATH
//   marrowlink-codesign requirement PATH
//
// Exit status: 0 success, 1 failure (short message on standard error), 64 usage.

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/code.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signer.h"
#include "platform/fs/files.h"

namespace {

constexpr int kUsage = 64;

int usage() {
    std::cerr << "usage: marrowlink-codesign sign --key KEY.pem --identifier ID PATH\n"
                 "       marrowlink-codesign requirement PATH\n";
    return kUsage;
}

int sign(const std::vector<std::string>& args) {
    std::optional<std::string> key, identifier, path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--key" || args[i] == "--identifier") && i + 1 < args.size()) {
            auto& slot = args[i] == "--key" ? key : identifier;
            if (slot) return usage();
            slot = args[++i];
        } else if (!path && !args[i].starts_with("--")) {
            path = args[i];
        } else {
            return usage();
        }
    }
    if (!key || !identifier || !path) return usage();
    std::string pem = platform::fs::readFile(*key, 64 * 1024);
    platform::codesign::SigningInfo info = platform::codesign::sign(*path, pem, *identifier);
    std::cout << "signed " << *path << " as " << info.identifier << "\n";
    return 0;
}

int requirement(const std::string& path) {
    using namespace platform::codesign;
    std::cout << Requirement::designated(verifySignature(Code::atPath(path))).text() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        if (!args.empty() && args[0] == "sign") return sign({args.begin() + 1, args.end()});
        if (args.size() == 2 && args[0] == "requirement") return requirement(args[1]);
        return usage();
    } catch (const std::exception& error) {
        std::cerr << "marrowlink-codesign: " << error.what() << "\n";
        return 1;
    }
}
