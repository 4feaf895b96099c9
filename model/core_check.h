#pragma once

#include <filesystem>
#include <optional>

#include "model/node.h"

namespace platform::process {
class Environment;
}

// The proxy core's own judgement of a node's configuration document. Node::validateCore() runs
// it on this machine; these forms take the machine's places from the caller.
namespace CoreCheck {

// The first of <bundle root>/Contents/Helpers/sing-box and <working directory>/core/sing-box
// that is an executable file.
std::optional<std::filesystem::path> locateCore(const platform::process::Environment& environment);

// Writes the document to a private scratch directory in the temporary directory, runs the core's
// "check" on it and removes the directory again on every way out. Blocks until the core ends.
// Throws ClientError when there is no core or the core rejects the document; platform errors
// pass through.
void validate(const Node& node, const platform::process::Environment& environment);

}  // namespace CoreCheck
