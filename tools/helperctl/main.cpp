// marrowlink-helperctl [--socket PATH] [COMMAND] | status [--json] [--state FILE]
//
// Sends COMMAND to the network helper. Success prints nothing (exit 0); an error reply prints
// its text on standard error (exit 1); no reply at all exits 69. Without COMMAND it sends each
// line of standard input in turn, printing "ok" or the error text for each, and holds its
// connection (and so its claim as the session's owner) until standard input ends.
//
// "status" reads the running state the helper publishes, without contacting it: exit 0 when
// consistent, 1 when a restore is owed or a desktop target failed, 69 when nothing is published,
// 65 when the file is not a running state, 66 when it cannot be read.
//
// Every argument is parsed before anything is contacted: an unknown option is wrong usage
// (exit 64, the help on standard error), never a command.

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
#include "tools/helperctl/status.h"
#include "tools/version.h"

namespace {

// Used both in the help text and as the default in main, so the two name the same file.
const std::string kDefaultState = platform::netprefs::StorePaths{}.running;

void help(std::ostream& out) {
    out << "usage: marrowlink-helperctl [--socket PATH] COMMAND\n"
           "       marrowlink-helperctl [--socket PATH] < COMMANDS\n"
           "       marrowlink-helperctl status [--json] [--state FILE]\n"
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
           "  status         what the helper has published: each network service's proxy\n"
           "                 settings and whether they point at the local core, the client\n"
           "                 that owns the change, whether a restore is owed, and the state\n"
           "                 of each desktop target. Exit 0 when consistent; 1 when a restore\n"
           "                 is owed or a desktop target failed; 69 when nothing is published\n"
           "                 (the helper has not run since boot); 65 when the file is damaged,\n"
           "                 66 when it cannot be read.\n"
           "\n"
           "Options:\n"
           "  --socket PATH  the helper's socket (default "
        << platform::ipc::defaultServicePath
        << ")\n"
           "  --json         status: one JSON object instead of text\n"
           "  --state FILE   status: read FILE instead of "
        << kDefaultState
        << "\n"
           "  --help         this text\n"
           "  --version      the version\n"
           "\n"
           "Exit status: 0 done; 1 the helper refused the command; 64 wrong usage; 69 no reply\n"
           "from the helper (not running, or this program is not trusted); 70 another failure.\n";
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
        // Advances the loop's own index, so the value is not looked at again as an option or
        // command. It is taken as it stands: in "--socket --json" the path is "--json". The bounds
        // check comes first, since args[++i] would otherwise read past the end.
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
    // Looked at after the loop, when all arguments are known, so "--json status" and "status
    // --json" are both accepted.
    const bool status = options.command == "status";
    if (status && options.socket)
        throw std::invalid_argument("status reads the published state; it takes no --socket");
    // Also catches these options with no command at all, which would otherwise start to read
    // standard input. As this runs before main looks at help, "--help --json" is wrong usage too.
    if (!status && (options.json || options.state))
        throw std::invalid_argument("--json and --state belong to status");
    return options;
}

// Reading and interpreting have separate try blocks because they lead to different exit statuses:
// a file that cannot be read gives 66, one that is not understood 65.
int status(const std::string& file, bool json) {
    std::string bytes;
    try {
        bytes = platform::fs::readFile(file, platform::netprefs::storeSizeLimit);
    } catch (const std::system_error& error) {
        // A missing file is treated as an answer, not a failure, so it goes to standard output, as
        // JSON when asked; the exit status still tells it apart from a file that was read.
        if (error.code() == std::errc::no_such_file_or_directory) {
            if (json)
                std::cout << helperctl::jsonText({{"stateFile", file}, {"published", false}})
                          << "\n";
            else
                std::cout << "Nothing published at " << file
                          << ": the helper has not run since boot, so it has changed nothing "
                             "since then (settings left from before are put back when it "
                             "starts).\n";
            return EX_UNAVAILABLE;
        }
        std::cerr << "marrowlink-helperctl: cannot read " << file << ": " << error.what() << "\n";
        return EX_NOINPUT;
    }
    try {
        // readStatus builds the whole state before anything is printed, so a malformed file leaves
        // no partial output.
        const helperctl::RunningStatus state = helperctl::readStatus(platform::plist::parse(bytes));
        if (json)
            std::cout << helperctl::jsonText(helperctl::toJson(state, file)) << "\n";
        else
            std::cout << helperctl::describe(state);
        // Output may sit in the buffer until the program ends; flushing here brings a full disk to
        // light while the exit status can still report it, as EX_IOERR (74).
        std::cout.flush();
        if (!std::cout) return EX_IOERR;
        return state.consistent() ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "marrowlink-helperctl: " << file
                  << " is not the helper's running state: " << error.what() << "\n";
        return EX_DATAERR;
    }
}

int noReply(const platform::ipc::NoReplyError& error) {
    std::cerr << "marrowlink-helperctl: no reply from the helper: " << error.what() << "\n";
    return EX_UNAVAILABLE;
}

// The connection is a local of the try block, so one connection serves all lines of input and is
// destroyed when the input ends or a request throws.
int talk(const std::string& socket, const std::optional<std::string>& command) {
    try {
        platform::ipc::ServiceConnection connection(socket);
        if (command) {
            // A value here is the helper's refusal; an empty optional is success.
            if (const auto error = connection.request(*command)) {
                std::cerr << *error << "\n";
                return 1;
            }
            return 0;
        }
        // Empty lines are sent too. A refusal is printed and the loop goes on, so the exit status
        // is 0 even when some lines were refused.
        for (std::string line; std::getline(std::cin, line);) {
            const auto error = connection.request(line);
            // endl flushes each answer, so a program driving this one through pipes can wait for
            // it before sending its next line.
            std::cout << (error ? *error : "ok") << std::endl;
        }
        return 0;
    } catch (const platform::ipc::NoReplyError& error) {
        // Handled ahead of the general case below, so that silence from the helper gives 69 and
        // other failures 70.
        return noReply(error);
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
    // Help comes before version, and both before a command: "status --help" reads no file.
    if (options.help) {
        help(std::cout);
        return 0;
    }
    if (options.version) {
        std::cout << "marrowlink-helperctl " << marrowlink::version << "\n";
        return 0;
    }
    if (options.command == "status")
        return status(options.state.value_or(kDefaultState), options.json);
    // An unset command is passed on as such and selects the line-by-line mode in talk.
    return talk(options.socket.value_or(platform::ipc::defaultServicePath), options.command);
}
