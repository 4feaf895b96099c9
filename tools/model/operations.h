#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One operation of marrowlink-model. It gets its options and standard input, and returns the
// JSON to print (none prints nothing). It throws UsageError for wrong usage, ClientError for the
// system's own failures, anything else for other failures.
struct ModelInvocation {
    std::vector<std::string> arguments;      // everything after GROUP OPERATION
    std::function<std::string()> readInput;  // standard input, read whole on first call
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An operation with what the help says of it.
struct ModelOperation {
    std::string group;
    std::string name;
    std::string synopsis;  // its options and arguments, "" when it takes none
    std::string summary;   // one line: what it reads on standard input -> what it prints
    std::function<std::optional<nlohmann::json>(const ModelInvocation&)> run;
    bool readsInput = true;  // false: standard input is not read (its summary says "nothing")
};

// In the order the help lists them: groups in the order they first appear.
using ModelOperations = std::vector<ModelOperation>;

// Standard input parsed as JSON (an object or array at the top level).
nlohmann::json readJsonInput(const ModelInvocation& invocation);

// Each group adds its operations here; they live in their own files.
void addNodeOperations(ModelOperations& operations);
void addNodeDocumentOperations(ModelOperations& operations);
void addNoticeOperations(ModelOperations& operations);
void addSessionOperations(ModelOperations& operations);
void addMetadataOperations(ModelOperations& operations);
