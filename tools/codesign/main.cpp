// marrowlink-codesign: signs executables for the helper's trust check and prints the
// requirement that the helper's installed requirement file must hold for them.
//
//   marrowlink-codesign sign --key KEY.pem --identifier ID PATH
//   marrowlink-codesign requirement PATH
//   marrowlink-codesign --help | --version
//
// Exit status: 0 success, 1 failure (short message on standard error), 64 usage (the reason,
// then the help, on standard error).

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/code.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signing/signer.h"
#include "platform/fs/files.h"
#include "tools/version.h"

namespace {

// Returned through usage() alone, so a status of 64 comes with the help on standard error.
constexpr int kUsage = 64;

void help(std::ostream& out) {
    out << "usage: marrowlink-codesign sign --key KEY.pem --identifier ID PATH\n"
           "       marrowlink-codesign requirement PATH\n"
           "       marrowlink-codesign --help | --version\n"
           "\n"
           "Signs programs for the Marrowlink network helper, which serves only clients whose\n"
           "signature meets its installed requirement.\n"
           "\n"
           "  sign         signs the executable (or bundle) at PATH in place with the Ed25519\n"
           "               private key in KEY.pem, as identifier ID, replacing any earlier\n"
           "               signature and keeping the file's owner and mode; prints\n"
           "               \"signed PATH as ID\"\n"
           "  requirement  checks the signature of PATH and prints its designated requirement:\n"
           "               the text the helper's requirement file must hold to serve it\n"
           "\n"
           "Exit status: 0 done; 1 failure, with a short message on standard error; 64 wrong\n"
           "usage.\n";
}

int usage(const std::string& why) {
    std::cerr << "marrowlink-codesign: " << why << "\n";
    help(std::cerr);
    return kUsage;
}

int sign(const std::vector<std::string>& args) {
    std::optional<std::string> key, identifier, path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--key" || arg == "--identifier") {
            if (i + 1 >= args.size()) return usage(arg + " needs a value");
            auto& slot = arg == "--key" ? key : identifier;
            if (slot) return usage(arg + " given twice");
            slot = args[++i];
        } else if (arg.starts_with("-")) {
            return usage("unknown option for sign: " + arg);
        } else if (path) {
            return usage("sign takes one PATH: " + *path + ", " + arg);
        } else {
            path = arg;
        }
    }
    if (!key) return usage("sign needs --key KEY.pem");
    if (!identifier) return usage("sign needs --identifier ID");
    if (!path) return usage("sign needs the PATH to sign");
    std::string pem = platform::fs::readFile(*key, 64 * 1024);
    platform::codesign::SigningInfo info = platform::codesign::sign(*path, pem, *identifier);
    std::cout << "signed " << *path << " as " << info.identifier << "\n";
    return 0;
}

int requirement(const std::string& path) {
    using namespace platform::codesign;
    // The text is complete before the first byte is written, so a failed check leaves standard
    // output empty.
    std::cout << Requirement::designated(verifySignature(Code::atPath(path))).text() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
            help(std::cout);
            return 0;
        }
        if (args.size() == 1 && args[0] == "--version") {
            std::cout << "marrowlink-codesign " << marrowlink::version << "\n";
            return 0;
        }
        if (args.empty()) return usage("a command is needed: sign or requirement");
        if (args[0] == "--help" || args[0] == "-h" || args[0] == "--version")
            return usage(args[0] + " takes nothing after it");
        if (args[0].starts_with("-")) return usage("unknown option: " + args[0]);
        if (args[0] == "sign") return sign({args.begin() + 1, args.end()});
        if (args[0] == "requirement") {
            if (args.size() == 2 && !args[1].starts_with("-")) return requirement(args[1]);
            return usage("requirement takes one PATH and no options");
        }
        return usage("unknown command: " + args[0] + " (sign or requirement)");
    } catch (const std::exception& error) {
        std::cerr << "marrowlink-codesign: " << error.what() << "\n";
        return 1;
    }
}
