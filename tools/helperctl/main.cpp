// marrowlink-helperctl [--socket PATH] [COMMAND] | status [--json] [--state FILE] [--socket PATH]
//
// Sends COMMAND to the network helper. Success prints nothing (exit 0); an error reply prints
// its text on standard error (exit 1); no reply at all exits 69. Without COMMAND it sends each
// line of standard input in turn, printing "ok" or the error text for each, and holds its
// connection (and so its claim as the session's owner) until standard input ends.
//
// "status" reads the running state the helper publishes, without contacting it: exit 0 when
// consistent, 1 when a restore is owed or a desktop target failed, 3 when the helper that
// published it is no longer running, 69 when nothing is published, 65 when the file is not a
// running state, 66 when it cannot be read.
//
// Every argument is parsed, and a command checked, before anything is contacted: an unknown
// option or command, or a port the helper would refuse, is wrong usage (exit 64, the reason and
// the help on standard error), never sent.

#include <sysexits.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs/files.h"
#include "platform/ipc/service.h"
#include "platform/netprefs/network_preferences.h"
#include "platform/proc/proc.h"
#include "proxy/local_proxy.h"
#include "tools/helperctl/status.h"
#include "tools/version.h"

namespace {

const std::string kDefaultState = platform::netprefs::StorePaths{}.running;
// status: the helper that published the state no longer runs (as LSB's status actions say).
constexpr int kNotRunning = 3;

void help(std::ostream& out) {
    out << "usage: marrowlink-helperctl [--socket PATH] COMMAND\n"
           "       marrowlink-helperctl [--socket PATH] < COMMANDS\n"
           "       marrowlink-helperctl status [--json] [--state FILE] [--socket PATH]\n"
           "       marrowlink-helperctl --help | --version\n"
           "\n"
           "Talks to the Marrowlink network helper, the root daemon that points the machine's\n"
           "proxy settings at the client's local proxy core and later puts them back.\n"
           "\n"
           "Commands sent to the helper (it answers only a signed client of the console user):\n"
           "  ping           checks that the helper answers and trusts this program\n"
           "  enable[:PORT]  points the HTTP, HTTPS and SOCKS proxies of every enabled network\n"
           "                 service at 127.0.0.1:PORT (8303 to 8312; 8303 when left out); this\n"
           "                 program then owns the change, and the helper puts the earlier\n"
           "                 settings back once it exits\n"
           "  restore        puts the earlier settings back (only the owner, while there is one)\n"
           "One COMMAND prints nothing when it succeeds and the helper's answer on standard\n"
           "error when it does not (exit 1). Without COMMAND, each line of standard input is\n"
           "sent in turn and answered with \"ok\" or the helper's answer on standard output;\n"
           "the connection, and so the ownership of a change, lasts until the input ends.\n"
           "\n"
           "Read without the helper and without privileges:\n"
           "  status         what the helper has published: whether it still runs, each\n"
           "                 network service's proxy settings and whether they point at the\n"
           "                 local core, the client that owns the change, whether a restore\n"
           "                 is owed, and the state of each desktop target. Exit 0 when\n"
           "                 consistent; 1 when a restore is owed or a desktop target failed;\n"
           "                 3 when the helper is not running (what it last published is\n"
           "                 shown); 69 when nothing is published at the default path (the\n"
           "                 helper has not run since boot); 65 when the file is damaged; 66\n"
           "                 when it cannot be read (a FILE given that does not exist too).\n"
           "\n"
           "Options:\n"
           "  --socket PATH  the helper's socket (default\n"
           "                 "
        << platform::ipc::defaultServicePath
        << ");\n"
           "                 status only looks whether something listens there, without\n"
           "                 connecting (which would start a helper activated on demand)\n"
           "  --json         status: one JSON object instead of text\n"
           "  --state FILE   status: read FILE instead of "
        << kDefaultState
        << "\n"
           "  --help         this text\n"
           "  --version      the version\n"
           "\n"
           "Exit status: 0 done; 1 the helper refused the command; 64 wrong usage (an unknown\n"
           "command or a port outside 8303 to 8312 included); 69 no reply from the helper (not\n"
           "running, or it refused this program: see journalctl -u marrowlink-network-helper);\n"
           "70 another failure.\n";
}

// Reason first, then the whole help, both on standard error, so that standard output stays empty
// for wrong usage.
int usageError(const std::string& why) {
    std::cerr << "marrowlink-helperctl: " << why << "\n";
    help(std::cerr);
    return EX_USAGE;
}

// An unset optional means the argument was not given. That matters for command: when unset, the
// program reads commands from standard input, while an empty string is sent as a command like
// another.
struct Options {
    std::optional<std::string> socket;
    std::optional<std::string> command;
    std::optional<std::string> state;
    bool json = false;
    bool help = false;
    bool version = false;
};

// Throws std::invalid_argument with the reason for wrong usage.
Options parse(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::optional<std::string>& slot) {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
            if (slot) throw std::invalid_argument(arg + " given twice");
            slot = args[++i];
        };
        if (arg == "--socket")
            value(options.socket);
        else if (arg == "--state")
            value(options.state);
        else if (arg == "--json")
            options.json = true;
        else if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (arg == "--version")
            options.version = true;
        else if (arg.starts_with("-"))
            throw std::invalid_argument("unknown option: " + arg);
        else if (options.command)
            throw std::invalid_argument("one command at a time: " + *options.command + ", " + arg);
        else
            options.command = arg;
    }
    const bool status = options.command == "status";
    if (!status && (options.json || options.state))
        throw std::invalid_argument("--json and --state belong to status");
    return options;
}

// Why the helper would refuse `command` unread, or none when it may take it. The helper's own
// rule decides the port, so that nothing it would answer "unsupported" is sent.
std::optional<std::string> badCommand(const std::string& command) {
    if (command == "ping" || command == "restore" || LocalProxy::enablePort(command))
        return std::nullopt;
    const auto range =
        std::to_string(LocalProxy::ports.lower) + " to " + std::to_string(LocalProxy::ports.upper);
    constexpr std::string_view enable = "enable:";
    if (command.starts_with(enable)) {
        const std::string port = command.substr(enable.size());
        if (!port.empty() && port.size() <= 9 && (port == "0" || port.front() != '0') &&
            port.find_first_not_of("0123456789") == std::string::npos)
            return "port " + port + " is outside " + range + ", the ports the helper accepts";
        return "enable takes a port in plain decimal, " + range + ": " + command;
    }
    return "unknown command: " + command + " (ping, enable[:PORT] or restore)";
}

int status(const std::string& file, bool given, const std::string& socket, bool json) {
    std::string bytes;
    try {
        bytes = platform::fs::readFile(file, platform::netprefs::storeSizeLimit);
    } catch (const std::system_error& error) {
        // Only the default path is empty until the helper first runs; a file named on the
        // command line that is not there is a mistake to tell, not a state.
        if (error.code() == std::errc::no_such_file_or_directory && !given) {
            if (json) {
                std::cout << helperctl::jsonText({{"stateFile", file}, {"published", false}})
                          << "\n";
            } else {
                std::cout << "Nothing published at " << file
                          << ": the helper has not run since boot, so it has changed nothing "
                             "since then";
                if (platform::proc::unixSocketListening(socket))
                    std::cout << "; its socket " << socket
                              << " listens, and it starts for the first client";
                std::cout << " (settings left from before are put back when it starts).\n";
            }
            return EX_UNAVAILABLE;
        }
        std::cerr << "marrowlink-helperctl: cannot read " << file << ": " << error.code().message()
                  << "\n";
        return EX_NOINPUT;
    }
    try {
        const helperctl::RunningStatus state = helperctl::readStatus(platform::plist::parse(bytes));
        const helperctl::Liveness liveness = helperctl::liveness(state, socket);
        if (json)
            std::cout << helperctl::jsonText(helperctl::toJson(state, liveness, file)) << "\n";
        else
            std::cout << helperctl::describe(state, liveness);
        std::cout.flush();
        if (!std::cout) return EX_IOERR;
        if (liveness == helperctl::Liveness::notRunning ||
            liveness == helperctl::Liveness::startsOnFirstClient)
            return kNotRunning;
        return state.consistent() ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "marrowlink-helperctl: " << file
                  << " is not the helper's running state: " << error.what() << "\n";
        return EX_DATAERR;
    }
}

// The helper answers nothing to a program it refuses: it closes the connection. A connection
// closed before any reply came is therefore told as the refusal it almost always is.
int noReply(const platform::ipc::NoReplyError& error, bool answered) {
    if (error.kind() == platform::ipc::NoReplyError::Kind::closed && !answered)
        std::cerr << "marrowlink-helperctl: the helper refused this program: it closed the "
                     "connection without answering, as it does for a program that is not signed "
                     "for it or not run by the console user (or past 32 connections of one "
                     "user); see journalctl -u marrowlink-network-helper\n";
    else
        std::cerr << "marrowlink-helperctl: no reply from the helper: " << error.what() << "\n";
    return EX_UNAVAILABLE;
}

int talk(const std::string& socket, const std::optional<std::string>& command) {
    bool answered = false;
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
            // Answered here and not sent; the session, and the change it owns, go on.
            if (const auto bad = badCommand(line)) {
                std::cout << "marrowlink-helperctl: " << *bad << std::endl;
                continue;
            }
            const auto error = connection.request(line);
            answered = true;
            std::cout << (error ? *error : "ok") << std::endl;
        }
        return 0;
    } catch (const platform::ipc::NoReplyError& error) {
        return noReply(error, answered);
    } catch (const std::exception& error) {
        std::cerr << "marrowlink-helperctl: " << error.what() << "\n";
        return EX_SOFTWARE;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse({argv + (argc > 0 ? 1 : 0), argv + argc});
    } catch (const std::invalid_argument& error) {
        return usageError(error.what());
    }
    if (options.help) {
        help(std::cout);
        return 0;
    }
    if (options.version) {
        std::cout << "marrowlink-helperctl " << marrowlink::version << "\n";
        return 0;
    }
    const std::string socket = options.socket.value_or(platform::ipc::defaultServicePath);
    if (options.command == "status")
        return status(options.state.value_or(kDefaultState), options.state.has_value(), socket,
                      options.json);
    if (options.command)
        if (const auto bad = badCommand(*options.command)) return usageError(*bad);
    return talk(socket, options.command);
}
