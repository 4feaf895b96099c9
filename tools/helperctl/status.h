#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/netprefs/plist.h"

// What the helper has published in the running state, read for `marrowlink-helperctl status`.
// Reading needs no privilege and never contacts the helper.
namespace helperctl {

// The running state is not what the helper writes (a key of ours with a value of another kind).
struct MalformedState : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One of HTTP, HTTPS and SOCKS of a service.
struct ProxySetting {
    std::string protocol;  // "HTTP", "HTTPS" or "SOCKS"
    bool enabled = false;
    std::string host;          // "" when none
    std::string port;          // text of the value, "" when none
    bool atLocalCore = false;  // enabled, 127.0.0.1 and a port of the local core
};

struct ServiceState {
    std::optional<std::string> serviceID;
    std::optional<std::string> name;
    bool hasConfiguration = false;  // a dictionary of settings; anything else reads as none
    std::vector<ProxySetting> proxies;
};

struct OwnerState {
    std::optional<std::int64_t> uid, pid, port;
};

struct DesktopTarget {
    std::string target;
    std::optional<std::int64_t> uid;
    std::string state;  // "applied", "skipped", "failed" or "restored"
    std::string reason;
};

// The helper's own process, as it published it at start.
struct HelperProcess {
    std::optional<std::int64_t> pid, startTime;
};

struct RunningStatus {
    std::optional<HelperProcess> helper;  // none: the state names no process (an older helper)
    std::optional<std::string> appliedBy;
    std::optional<std::vector<ServiceState>> services;  // none: nothing applied yet
    std::optional<bool> restoreOwed;                    // none: the helper says nothing
    std::optional<OwnerState> owner;
    std::optional<std::vector<DesktopTarget>> desktop;

    // No restore owed and no desktop target failed.
    bool consistent() const;
};

// Whether the helper that published a state still runs.
enum class Liveness {
    running,              // the process it names is alive, with the start time it published
    notRunning,           // that process has ended, and nothing listens on the helper's socket
    startsOnFirstClient,  // that process has ended, but its socket listens (socket activation)
    unknown,              // the state names no process, or /proc hides other users' processes
};

// Throws MalformedState.
RunningStatus readStatus(const platform::plist::Value& root);

// Asks /proc about the process `status` names and, when it has ended, whether a listener holds
// `socket` (without connecting to it, which would start a helper activated on demand).
Liveness liveness(const RunningStatus& status, const std::string& socket);

// For people: every line ends in a line feed; what could steer the terminal or reorder the
// line (controls, format characters such as U+202E, bidi controls, separators, bytes that are
// not UTF-8) is escaped.
std::string describe(const RunningStatus& status, Liveness liveness);

// For scripts: one object; `stateFile` names the file it came from.
nlohmann::json toJson(const RunningStatus& status, Liveness liveness, const std::string& stateFile);

// `json` as one line of text whose strings carry the same escapes as describe()'s, but in
// JSON's own \uNNNN form, so the values scripts read are unchanged. Bytes that are not UTF-8
// become U+FFFD.
std::string jsonText(const nlohmann::json& json);

}  // namespace helperctl
