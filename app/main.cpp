// marrowlink-network-helper: with no arguments, the root daemon serving the helper's local
// service; with "--client-requirement PATH", prints the requirement a signed client must meet;
// "--help" and "--version" print what they say. Other arguments exit 64 with the reason and the
// usage line on standard error. A daemon that cannot start says why, on standard error and in the
// journal, and exits with a status of sysexits(3) (see help() below).
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "model/client_error.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ipc/service.h"
#include "platform/log/journal_log.h"
#include "proxy/earlier_journal.h"
#include "service/client_requirement.h"
#include "service/helper.h"
#include "service/proxy_helper_constants.h"
#include "tools/version.h"

namespace {

constexpr int kUsage = EX_USAGE;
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
           "Exit status: 0 done; 1 failure (the reason on standard error); 64 wrong usage.\n"
           "The daemon, when it cannot start (the reason on standard error, or in the journal\n"
           "under systemd): 77 not run as root; 69 another helper already serves the socket;\n"
           "74 the recovery journal an earlier build left cannot be taken over; 71 a system\n"
           "call of the set-up failed; 70 any other failure.\n";
}

// Why the daemon could not start, and the status it exits with.
struct StartFailure {
    int status;
    std::string reason;  // what could not be done
    std::string detail;  // the cause in English (call, path, errno text)
    int error = 0;       // errno, when a call failed
};

// A failure of a start-up step, as that step names it.
StartFailure failureOf(const std::exception_ptr& failure, int status, std::string reason) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::system_error& e) {
        return {status, std::move(reason), e.what(), e.code().value()};
    } catch (const std::exception& e) {
        return {EX_SOFTWARE, std::move(reason), e.what()};
    } catch (...) {
        return {EX_SOFTWARE, std::move(reason), "unknown error"};
    }
}

// Runs one start-up step; its failure becomes a StartFailure with `status` and `reason`.
template <typename Step>
auto step(int status, const char* reason, Step&& run) {
    try {
        return run();
    } catch (...) {
        throw failureOf(std::current_exception(), status, reason);
    }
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
    } catch (const ClientError& e) {
        std::cerr << "marrowlink-network-helper: "
                  << (e.cause().empty() ? e.message() : e.cause() + " (" + e.message() + ")")
                  << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "marrowlink-network-helper: " << e.what() << '\n';
        return 1;
    }
    std::cout << requirement << '\n';
    return flushed();
}

// Serves until SIGTERM or SIGINT, then stops taking requests, lets the request being served
// finish, restores what is owed (the journal stays if that fails) and returns. What it does is
// told to the system journal (standard error outside systemd); nothing else is printed.
// Throws StartFailure when it cannot start.
void serve() {
    if (const uid_t user = ::geteuid(); user != 0)
        throw StartFailure{EX_NOPERM, "it must run as root",
                           "running as uid " + std::to_string(user)};
    // Before any thread exists, so that every thread inherits the blocked signals.
    auto signals = step(EX_OSERR, "could not block the stop signals",
                        [] { return std::make_unique<platform::dispatch::TerminationSignals>(); });
    // Until a journal an earlier build left elsewhere is safely here, nothing is served.
    step(EX_IOERR, "could not take over the recovery journal an earlier build left", [] {
        return EarlierJournal::adopt(EarlierJournal::location,
                                     ProxyHelperConstants::stateDirectory);
    });
    auto helper = step(EX_OSERR, "could not set up the helper", [] {
        return std::make_unique<Helper>(nullptr, Helper::TrustCheck{}, Helper::CoreReady{},
                                        platform::netprefs::StorePaths{}.running, nullptr,
                                        std::make_shared<platform::log::JournalLog>());
    });
    {
        std::unique_ptr<platform::ipc::Listener> listener;
        try {
            listener = std::make_unique<platform::ipc::Listener>(platform::ipc::defaultServicePath,
                                                                 *helper);
        } catch (const std::system_error& e) {
            // A live helper answered on the path: we are the second.
            if (e.code() == std::errc::address_in_use)
                throw StartFailure{EX_UNAVAILABLE,
                                   "another helper already serves " +
                                       std::string(platform::ipc::defaultServicePath),
                                   e.what(), e.code().value()};
            throw failureOf(std::current_exception(), EX_OSERR,
                            "could not open the service socket");
        }
        // The start-up recovery is queued before any connection can be accepted.
        helper->startMonitoring();
        listener->resume();
        signals->wait();
        // The request being served finishes and its reply goes out before the listener closes,
        // an enable's included once its desktop step (bounded by the agent's time limit) is done.
        helper->queue().sync([] {});
        helper->settleDesktops();
        helper->queue().sync([] {});
    }
    helper->finish();
}

// Told to the journal with its fields under systemd, as one line on standard error otherwise;
// a person who started the daemon by hand sees it there, and the journal has it too.
int failedToStart(const StartFailure& failure) {
    std::vector<platform::log::Field> fields{{"REASON", failure.reason},
                                             {"DETAIL", failure.detail},
                                             {"EXIT_STATUS", std::to_string(failure.status)}};
    if (failure.error) fields.push_back({"ERRNO", std::to_string(failure.error)});
    platform::log::JournalLog(true).write(
        {platform::log::ids::startFailed, platform::log::Priority::error,
         "could not start: " + failure.reason + ": " + failure.detail, std::move(fields)});
    return failure.status;
}

// Wrong usage: why, then how it is used.
int usage(const std::string& reason) {
    std::cerr << "marrowlink-network-helper: " << reason << '\n' << kUsageLine;
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        try {
            serve();
            return 0;
        } catch (const StartFailure& failure) {
            return failedToStart(failure);
        } catch (...) {
            return failedToStart(
                failureOf(std::current_exception(), EX_SOFTWARE, "failed while serving"));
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
    if (first == "--client-requirement")
        return usage(argc == 2 ? "--client-requirement needs a PATH"
                               : "--client-requirement takes one PATH");
    if (first == "--help" || first == "-h" || first == "--version")
        return usage(std::string(first) + " takes no further arguments");
    return usage("unknown argument '" + std::string(first) + "'");
}
