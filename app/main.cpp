// marrowlink-network-helper: with no arguments, the root daemon serving the helper's local
// service; with "--client-requirement PATH", prints the requirement a signed client must meet;
// "--help" and "--version" print what they say. Other arguments exit 64 with the usage line on
// standard error.
#include <cerrno>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/dispatch/dispatch.h"
#include "platform/ipc/service.h"
#include "platform/log/journal_log.h"
#include "proxy/earlier_journal.h"
#include "service/client_requirement.h"
#include "service/helper.h"
#include "service/proxy_helper_constants.h"
#include "tools/version.h"

namespace {

constexpr int kUsage = 64;
constexpr const char* kUsageLine =
    "usage: marrowlink-network-helper [--client-requirement PATH | --help | --version]\n";

void help(std::ostream& out) {
    out << "usage: marrowlink-network-helper\n"
           "       marrowlink-network-helper --client-requirement PATH\n"
           "       marrowlink-network-helper --help | --version\n"
           "\n"
           "With no arguments, the Marrowlink network helper: the root daemon that points the\n"
           "machine's proxy settings, and the console user's desktop proxy settings, at the\n"
           "signed client's local proxy core and later puts them back. systemd starts it on\n"
           "demand through marrowlink-network-helper.socket; it serves on\n"
        << platform::ipc::defaultServicePath
        << " until SIGTERM or SIGINT.\n"
           "\n"
           "  --client-requirement PATH  prints the requirement that the signed executable (or\n"
           "                             bundle) at PATH meets: the line that\n"
           "                             "
        << ProxyHelperConstants::installedRequirement
        << "\n"
           "                             must hold for it to be served\n"
           "  --help                     this text\n"
           "  --version                  the version\n"
           "\n"
           "Exit status: 0 done; 1 failure (the reason on standard error); 64 wrong usage.\n";
}

// 0 once everything written reached standard output; otherwise says why, 1.
int flushed() {
    errno = 0;
    std::cout << std::flush;
    if (std::cout) return 0;
    // Said rather than only signalled: a script reading our output must not take silence for an
    // empty requirement.
    const int error = errno != 0 ? errno : EIO;
    std::cerr << std::system_error(error, std::generic_category(), "standard output").what()
              << '\n';
    return 1;
}

int printRequirement(const char* path) {
    std::string requirement;
    try {
        requirement = ClientRequirement::read(path);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    std::cout << requirement << '\n';
    return flushed();
}

// Serves until SIGTERM or SIGINT, then stops taking requests, lets the request being served
// finish, restores what is owed (the journal stays if that fails) and returns. What it does is
// told to the system journal (standard error outside systemd); nothing else is printed.
void serve() {
    // Before any thread exists, so that every thread inherits the blocked signals.
    platform::dispatch::TerminationSignals signals;
    // Until a journal an earlier build left elsewhere is safely here, nothing is served.
    EarlierJournal::adopt(EarlierJournal::location, ProxyHelperConstants::stateDirectory);
    Helper helper(nullptr, Helper::TrustCheck{}, Helper::CoreReady{},
                  platform::netprefs::StorePaths{}.running, nullptr,
                  std::make_shared<platform::log::JournalLog>());
    {
        platform::ipc::Listener listener(platform::ipc::defaultServicePath, helper);
        // The start-up recovery is queued before any connection can be accepted.
        helper.startMonitoring();
        listener.resume();
        signals.wait();
        // The request being served finishes and its reply goes out before the listener closes,
        // an enable's included once its desktop step (bounded by the agent's time limit) is done.
        helper.queue().sync([] {});
        helper.settleDesktops();
        helper.queue().sync([] {});
    }
    helper.finish();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        try {
            serve();
            return 0;
        } catch (const std::exception&) {
            // Only set-up can fail (the service's socket cannot be had); the service manager
            // starts us again.
            return 1;
        }
    }
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (argc == 2 && (first == "--help" || first == "-h")) {
        help(std::cout);
        return flushed();
    }
    if (argc == 2 && first == "--version") {
        std::cout << "marrowlink-network-helper " << marrowlink::version << '\n';
        return flushed();
    }
    if (argc == 3 && first == "--client-requirement") return printRequirement(argv[2]);
    std::cerr << kUsageLine;
    return kUsage;
}
