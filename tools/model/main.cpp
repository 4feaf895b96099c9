// marrowlink-model GROUP OPERATION [OPTIONS]: the data model for scripts and debugging.
// Exit 0 with the result on standard output; 1 with a ClientError's message; 2 for any other
// failure (bad JSON, a decoding error); 64 for wrong usage. `--help` (at any level) lists the
// groups and operations on standard output; wrong usage lists them on standard error.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "model/client_error.h"
#include "platform/text/json.h"
#include "tools/model/operations.h"
#include "tools/version.h"

namespace {

constexpr int kUsage = 64;
constexpr std::string_view kTool = "marrowlink-model";

// Reads to the end of the stream. For empty input the insertion sets the fail bit on the local
// buffer only, and the result is an empty string.
std::string readAll(std::istream& in) {
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool isHelp(std::string_view argument) {
    return argument == "--help" || argument == "-h";
}

// Groups are not listed anywhere on their own: one exists as soon as an operation names it.
bool hasGroup(const ModelOperations& operations, std::string_view group) {
    return std::any_of(operations.begin(), operations.end(),
                       [&](const ModelOperation& o) { return o.group == group; });
}

// The result points into `operations` and is valid only while that container is unchanged; `main`
// adds everything before it looks anything up. Null means that the group has no operation of that
// name.
const ModelOperation* findOperation(const ModelOperations& operations, std::string_view group,
                                    std::string_view name) {
    for (const auto& operation : operations)
        if (operation.group == group && operation.name == name) return &operation;
    return nullptr;
}

// "  name synopsis" and its summary in a column, wrapped at word boundaries; a long left side
// puts the summary below it.
void listOperation(std::ostream& out, const ModelOperation& operation) {
    constexpr std::size_t column = 28, width = 96;
    std::string left = "  " + operation.name;
    if (!operation.synopsis.empty()) left += " " + operation.synopsis;
    out << left;
    std::size_t at = left.size();
    // The summary needs at least two spaces before it. A left side of 26 characters just fits, as
    // 26 + 2 = 28; with 27 the summary starts on the next line.
    if (at + 2 > column) {
        out << '\n';
        at = 0;
    }
    std::istringstream words(operation.summary);
    bool first = true;
    for (std::string word; words >> word; first = false) {
        // The 1 is the space before the word. At position 90 a word of 5 characters ends at 96 and
        // stays, while one of 6 wraps. The first word never wraps, so a very long one cannot leave
        // an empty line before it.
        if (!first && at + 1 + word.size() > width) {
            out << '\n';
            at = 0;
        }
        // True for the first word and again after each wrap, when `at` is 0, so continuation lines
        // are indented to the same column.
        if (at < column) {
            out << std::string(column - at, ' ');
            at = column;
        } else {
            out << ' ';
            ++at;
        }
        out << word;
        at += word.size();
    }
    out << '\n';
}

// Every group (or only `group`), each with its operations, in the order they were added.
void listOperations(std::ostream& out, const ModelOperations& operations,
                    std::optional<std::string_view> only = std::nullopt) {
    std::string current;
    for (const auto& operation : operations) {
        if (only && operation.group != *only) continue;
        // A heading is printed whenever the group changes from one listed operation to the next,
        // so the operations of a group have to be added one after another to come under a single
        // heading.
        if (operation.group != current) {
            current = operation.group;
            out << '\n' << current << ":\n";
        }
        listOperation(out, operation);
    }
}

// The caller picks the stream: standard output when help was asked for, standard error after wrong
// usage.
void help(std::ostream& out, const ModelOperations& operations) {
    out << "usage: " << kTool << " GROUP OPERATION [OPTIONS] [< INPUT]\n"
        << "       " << kTool << " [GROUP [OPERATION]] --help\n"
        << "       " << kTool << " --version\n"
        << "\n"
           "The client's data model, for scripts and debugging. Each operation below reads its\n"
           "input (left of \"->\") whole from standard input, JSON unless said otherwise (one\n"
           "whose input is \"nothing\" reads none), and prints its result (right of \"->\") as\n"
           "one line of JSON on standard output.\n";
    listOperations(out, operations);
    out << "\n"
           "Exit status: 0 done; 1 the model refused, with its message on standard error;\n"
           "2 any other failure, such as input that is not JSON or lacks a field; 64 wrong "
           "usage.\n";
}

void groupHelp(std::ostream& out, const ModelOperations& operations, std::string_view group) {
    out << "usage: " << kTool << ' ' << group << " OPERATION [OPTIONS] [< INPUT]\n";
    listOperations(out, operations, group);
}

void operationHelp(std::ostream& out, const ModelOperation& operation) {
    out << "usage: " << kTool << ' ' << operation.group << ' ' << operation.name
        << (operation.synopsis.empty() ? "" : " ") << operation.synopsis
        << (operation.readsInput ? " < INPUT\n" : "\n") << "  " << operation.summary << '\n';
}

// Prints only the message; callers follow it with the help that fits how far the arguments were
// understood.
int usageError(const std::string& message) {
    std::cerr << kTool << ": " << message << '\n';
    return kUsage;
}

// Runs one operation and turns its outcome into the exit status. The invocation holds a reference
// to the local `input`, so an operation must not keep it after returning.
int run(const ModelOperation& operation, std::vector<std::string> arguments) {
    std::optional<std::string> input;
    ModelInvocation invocation{
        std::move(arguments),
        [&input]() -> std::string {
            // Standard input can be read only once, so the text is kept for a second call. It is
            // read on the first call and not before, so an operation that needs no input does not
            // wait for any.
            if (!input) input = readAll(std::cin);
            return *input;
        },
    };
    // The first handler that matches is taken, so the specific errors have to stand before
    // `std::exception`.
    try {
        auto result = operation.run(invocation);
        // An operation may give no result, and then nothing is printed. The indent of -1 keeps the
        // JSON on one line, and `replace` puts U+FFFD in place of invalid UTF-8, where `dump`
        // would otherwise throw.
        if (result)
            std::cout << result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      << '\n';
        // Flushed before the stream is tested, so that a failed write, for example to a full disk,
        // gives 2 and not 0.
        std::cout.flush();
        return std::cout ? 0 : 2;
    } catch (const UsageError& e) {
        usageError(operation.group + ' ' + operation.name + ": " + e.what());
        operationHelp(std::cerr, operation);
        return kUsage;
    } catch (const ClientError& e) {
        std::cerr << e.message() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << kTool << ": " << e.what() << '\n';
        return 2;
    }
}

}  // namespace

// Stands outside the unnamed namespace so that operations defined in other source files can call
// it. What it throws passes through the operation to the handlers in `run()`.
nlohmann::json readJsonInput(const ModelInvocation& invocation) {
    return platform::parseJson(invocation.readInput());
}

int main(int argc, char** argv) {
    ModelOperations operations;
    // The order of these calls is the order of the groups in the help.
    addNodeOperations(operations);
    addNodeDocumentOperations(operations);
    addNoticeOperations(operations);
    addSessionOperations(operations);
    addMetadataOperations(operations);

    // Drops the program name. With an `argc` of 0 there is none to drop, and the range is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.empty()) {
        help(std::cerr, operations);
        return kUsage;
    }
    if (args.size() == 1 && isHelp(args[0])) {
        help(std::cout, operations);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << kTool << ' ' << marrowlink::version << '\n';
        return 0;
    }
    const std::string& group = args[0];
    // `--help` and `--version` were accepted above only as the sole argument, so followed by
    // anything else they end up here as unknown options.
    if (group.starts_with("-") || !hasGroup(operations, group)) {
        usageError((group.starts_with("-") ? "unknown option: " : "unknown group: ") + group);
        help(std::cerr, operations);
        return kUsage;
    }
    // Also refuses `GROUP --help` followed by more arguments. Past this point `args[1]` exists,
    // and if it asks for help it is the last argument.
    if (args.size() == 1 || (args.size() > 2 && isHelp(args[1]))) {
        usageError(group + " needs one of its operations");
        groupHelp(std::cerr, operations, group);
        return kUsage;
    }
    if (isHelp(args[1])) {
        groupHelp(std::cout, operations, group);
        return 0;
    }
    const ModelOperation* operation = findOperation(operations, group, args[1]);
    if (!operation) {
        usageError("unknown operation: " + group + ' ' + args[1]);
        groupHelp(std::cerr, operations, group);
        return kUsage;
    }
    // Help is recognised here only as the single argument after the operation; in any other place
    // it is passed on to the operation.
    if (args.size() == 3 && isHelp(args[2])) {
        operationHelp(std::cout, *operation);
        return 0;
    }
    return run(*operation, {args.begin() + 2, args.end()});
}
