/*
 * Lets an external core program judge a node: locateCore picks the executable, validate writes the
 * node's configuration to a scratch file, and the exit status of the core decides.
 * Node::validateCore is the same path with the real system's locations.
 */
#include "model/core_check.h"

#include "model/client_error.h"
#include "model/network_defaults.h"
#include "platform/fs/files.h"
#include "platform/process/child_process.h"
#include "platform/process/environment.h"
#include "platform/text/uuid.h"

namespace CoreCheck {
namespace {

constexpr const char* kMissingCore = "应用缺少内核，请重新安装";
constexpr const char* kRejected = "线路参数未通过校验，请检查协议、密钥格式及高级参数";

}  // namespace

std::optional<std::filesystem::path> locateCore(const platform::process::Environment& environment) {
    // The bundled core wins; the one under the working directory is tried only when that is not
    // executable.
    std::filesystem::path bundled = environment.bundleRoot() / "Contents/Helpers/sing-box";
    if (platform::process::isExecutableFile(bundled)) return bundled;
    std::filesystem::path local = environment.currentDirectory() / "core/sing-box";
    if (platform::process::isExecutableFile(local)) return local;
    return std::nullopt;
}

void validate(const Node& node, const platform::process::Environment& environment) {
    auto core = locateCore(environment);
    if (!core) throw ClientError(kMissingCore);

    platform::process::ScratchDirectory scratch(
        environment.temporaryDirectory(), "marrowlink-validate-" + platform::randomUUID(), 0700);
    std::string bytes = node.configuration(NetworkDefaults::localProxyPort, std::nullopt).dump();
    std::filesystem::path file = scratch.path() / "config.json";
    // The document holds the node's credentials: private from its very creation.
    platform::fs::writeNewFile(file, bytes, 0600);
    platform::fs::setMode(file, 0600);

    // wait() ends before scratch leaves scope, so config.json still exists while the core reads
    // it.
    auto status =
        platform::process::ChildProcess::spawnQuiet(*core, {"check", "-c", file.string()}).wait();
    // Every unsuccessful end gives this one message, whatever the core's reason was.
    if (!status.succeeded()) throw ClientError(kRejected);
}

}  // namespace CoreCheck

void Node::validateCore() const {
    CoreCheck::validate(*this, platform::process::SystemEnvironment());
}
