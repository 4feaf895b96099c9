// marrowlink-helperctl [--socket PATH] [COMMAND]
//
// Sends COMMAND to the network helper. Success prints nothing (exit 0); an error reply prints
// its text on standard error (exit 1); no reply at all exits 69. Without COMMAND it sends each
// line of standard input in turn, printing "ok" or the error text for each, and holds its
// connection (and so its claim as the session's owner) until standard input ends.

#include <sysexits.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/service.h"

namespace {

int usage() {
    std::cerr << "usage: marrowlink-helperctl [--socket PATH] [COMMAND]\n";
    return EX_USAGE;
}

int noReply(const platform::ipc::NoReplyError& error) {
    std::cerr << "marrowlink-helperctl: no reply from the helper: " << error.what() << "\n";
    return EX_UNAVAILABLE;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socket = platform::ipc::defaultServicePath;
    std::optional<std::string> command;
    int i = 1;
    if (i < argc && std::string_view(argv[i]) == "--socket") {
        if (i + 1 >= argc) return usage();
        socket = argv[i + 1];
        i += 2;
    }
    if (i < argc) command = argv[i++];
    if (i < argc) return usage();

    try {
        platform::ipc::ServiceConnection connection(socket);
        if (command) {
            if (const auto error = connection.request(*command)) {
                std::cerr << *error << "\n";
                return 1;
            }
            return 0;
        }
        for (std::string line; std::getline(std::cin, line);) {
            const auto error = connection.request(line);
            std::cout << (error ? *error : "ok") << std::endl;
        }
        return 0;
    } catch (const platform::ipc::NoReplyError& error) {
        return noReply(error);
    } catch (const std::exception& error) {
        std::cerr << "marrowlink-helperctl: " << error.what() << "\n";
        return EX_SOFTWARE;
    }
}
