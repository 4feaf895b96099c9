// marrowlink-network-helper: with no arguments, the root daemon serving the helper's local
// service; with "--client-requirement PATH", prints the requirement a signed client must meet.
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/dispatch/dispatch.h"
#include "platform/ipc/service.h"
#include "proxy/earlier_journal.h"
#include "service/client_requirement.h"
#include "service/helper.h"
#include "service/proxy_helper_constants.h"

namespace {

constexpr int kUsage = 64;

int printRequirement(const char* path) {
    try {
        std::string requirement = ClientRequirement::read(path);
        std::cout << requirement << '\n' << std::flush;
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}

[[noreturn]] void serve() {
    // Until a journal an earlier build left elsewhere is safely here, nothing is served.
    EarlierJournal::adopt(EarlierJournal::location, ProxyHelperConstants::stateDirectory);
    // Both live for the life of the process; daemon mode has no shutdown path. Nothing is
    // printed, whatever happens.
    static Helper helper;
    static platform::ipc::Listener listener(platform::ipc::defaultServicePath, helper);
    // The start-up recovery is queued before any connection can be accepted.
    helper.startMonitoring();
    listener.resume();
    platform::dispatch::dispatchMain();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        try {
            serve();
        } catch (const std::exception&) {
            // Only set-up can fail (the service's socket cannot be had); the service manager
            // starts us again.
            return 1;
        }
    }
    if (argc == 3 && std::string_view(argv[1]) == "--client-requirement")
        return printRequirement(argv[2]);
    return kUsage;
}
