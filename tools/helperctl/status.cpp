#include "tools/helperctl/status.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <sstream>

#include "platform/proc/proc.h"
#include "platform/text/unicode.h"
#include "proxy/local_proxy.h"
#include "proxy/plist_text.h"
#include "proxy/running_state.h"

namespace helperctl {

namespace {

using platform::plist::Value;
using Json = nlohmann::json;

// Each name is both the label shown and the prefix of the settings keys, as in "HTTPEnable",
// "HTTPProxy" and "HTTPPort". The order here is the order in the text output.
constexpr const char* kProtocols[] = {"HTTP", "HTTPS", "SOCKS"};

// A container of ours that is not of its kind makes the whole file suspect.
Value expect(std::optional<Value> value, bool (Value::*is)() const, const std::string& what) {
    if (!value || !((*value).*is)()) throw MalformedState(what);
    return std::move(*value);
}

// Keeps an absent value apart from an empty one, which serviceTitle and the JSON null depend on.
std::optional<std::string> text(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    return string(value);
}

// Settings store Enable as an integer (or a boolean when written by hand): non-zero is on.
bool enabled(const std::optional<Value>& value) {
    if (!value) return false;
    // The first kind that fits decides: true or 1 is on, false or 0 is off, and a value that is
    // neither boolean nor integer is off.
    if (auto flag = value->asBoolean()) return *flag;
    if (auto number = value->asInteger()) return *number != 0;
    return false;
}

ServiceState readService(const Value& entry) {
    ServiceState service{text(entry.get("ServiceID")), text(entry.get("Name")), false, {}};
    std::optional<Value> configuration = entry.get("Configuration");
    service.hasConfiguration = configuration && configuration->isDictionary();
    // With no usable configuration the loop runs over an empty dictionary and finds every protocol
    // off, so each service gets one entry per protocol and later code needs no special case.
    const Value settings = service.hasConfiguration ? *configuration : Value::dictionary();
    for (const std::string protocol : kProtocols) {
        ProxySetting setting{protocol, enabled(settings.get(protocol + "Enable")),
                             string(settings.get(protocol + "Proxy")),
                             string(settings.get(protocol + "Port")), false};
        // Filled in afterwards because it depends on the other fields. A setting that is off never
        // counts, even if its host and port still name the local core.
        setting.atLocalCore =
            setting.enabled && LocalProxy::pointsAtLocalCore(setting.host, setting.port);
        service.proxies.push_back(std::move(setting));
    }
    return service;
}

// How many of a service's protocols point at the local core: "all", "some" or "none".
std::string localCore(const ServiceState& service) {
    const auto count = std::count_if(service.proxies.begin(), service.proxies.end(),
                                     [](const ProxySetting& p) { return p.atLocalCore; });
    // Tested before "all", since for an empty list the count 0 would also equal the size. With
    // three protocols, 1 or 2 matches give "some" and 3 give "all".
    if (count == 0) return "none";
    return static_cast<std::size_t>(count) == service.proxies.size() ? "all" : "some";
}

// What would steer a terminal or reorder the line: control bytes (C0, DEL, and C1 as UTF-8
// encodes them) and bytes that are not UTF-8 as \xNN, format characters and the other bidi
// controls and separators as \uNNNN (\UNNNNNNNN past the BMP).
std::string printable(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        // An empty scalar marks bytes that are not UTF-8. The loop advances by length in that case
        // too, so it relies on length being at least 1.
        const auto [scalar, length] = platform::text::decodeScalar(raw, i);
        if (scalar && !platform::text::steersDisplay(*scalar)) {
            out.append(raw, i, length);
        } else if (!scalar || *scalar < 0xA0) {
            // Below U+00A0 the raw bytes are shown, not the scalar: U+0085 is stored as C2 85 and
            // gives two \x escapes. The cast keeps bytes from 0x80 up from turning into negative
            // numbers where char is signed.
            for (std::size_t k = 0; k < length; ++k)
                platform::text::appendHex(out, "\\x", static_cast<unsigned char>(raw[i + k]), 2);
        } else {
            platform::text::appendHex(out, *scalar > 0xFFFF ? "\\U" : "\\u", *scalar,
                                      *scalar > 0xFFFF ? 8 : 4);
        }
        i += length;
    }
    return out;
}

std::string number(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "?";
}

std::string serviceTitle(const ServiceState& service, std::size_t index) {
    if (service.name && service.serviceID)
        return printable(*service.name) + " (" + printable(*service.serviceID) + ")";
    if (service.name) return printable(*service.name);
    if (service.serviceID) return printable(*service.serviceID);
    // Counts from 1 for the reader: the first entry, index 0, becomes "service 1".
    return "service " + std::to_string(index + 1);
}

std::string endpoint(const ProxySetting& setting) {
    // Empty tells the caller to leave the column out. A port without a host gives ":8303", a host
    // without a port just the host.
    if (setting.host.empty() && setting.port.empty()) return "";
    return printable(setting.host) + (setting.port.empty() ? "" : ":" + printable(setting.port));
}

void describeServices(std::ostringstream& out, const RunningStatus& status) {
    if (!status.services) {
        out << "Network services: none applied since the helper started\n";
        return;
    }
    out << "Network services";
    if (status.appliedBy) out << " (applied by " << printable(*status.appliedBy) << ")";
    out << ":" << (status.services->empty() ? " none with proxy settings" : "") << "\n";
    for (std::size_t i = 0; i < status.services->size(); ++i) {
        const ServiceState& service = (*status.services)[i];
        const std::string core = localCore(service);
        out << "  " << serviceTitle(service, i) << ": "
            << (core == "all"    ? "at the local core"
                : core == "some" ? "partly at the local core"
                                 : "not at the local core")
            << (service.hasConfiguration ? "" : " (no proxy settings)") << "\n";
        for (const ProxySetting& setting : service.proxies) {
            std::string line = "    " + setting.protocol;
            // Pads to a fixed column: four spaces and "HTTP" make 8 characters and "HTTPS" 9, both
            // filled to 11. "on " carries a space to match "off".
            line.resize(11, ' ');
            line += setting.enabled ? "on " : "off";
            const std::string where = endpoint(setting);
            if (!where.empty()) line += "  " + where;
            if (setting.atLocalCore) line += "  (local core)";
            out << line << "\n";
        }
    }
}

bool anyAtLocalCore(const RunningStatus& status) {
    if (!status.services) return false;
    return std::any_of(status.services->begin(), status.services->end(),
                       [](const ServiceState& s) { return localCore(s) != "none"; });
}

bool desktopFailed(const RunningStatus& status) {
    if (!status.desktop) return false;
    return std::any_of(status.desktop->begin(), status.desktop->end(),
                       [](const DesktopTarget& t) { return t.state == "failed"; });
}

const char* livenessName(Liveness liveness) {
    switch (liveness) {
        case Liveness::running:
            return "running";
        case Liveness::notRunning:
            return "not-running";
        case Liveness::startsOnFirstClient:
            return "starts-on-first-client";
        case Liveness::unknown:
            break;
    }
    return "unknown";
}

void describeHelper(std::ostringstream& out, const RunningStatus& status, Liveness liveness) {
    const std::optional<std::int64_t> pid = status.helper ? status.helper->pid : std::nullopt;
    out << "Helper: ";
    switch (liveness) {
        case Liveness::running:
            out << "running (pid " << number(pid) << ")\n";
            return;
        case Liveness::notRunning:
        case Liveness::startsOnFirstClient:
            out << "not running (pid " << number(pid) << " has ended)"
                << (liveness == Liveness::startsOnFirstClient
                        ? "; its socket is listening, so it starts on the first client"
                        : "")
                << "; what follows is what it last published\n";
            return;
        case Liveness::unknown:
            break;
    }
    if (pid)
        out << "unknown whether pid " << *pid << " runs (/proc hides other users' processes)\n";
    else
        out << "unknown whether it runs (this state names no process of the helper)\n";
}

// The answer to "is my proxy on, and will it come back?".
void summarise(std::ostringstream& out, const RunningStatus& status, Liveness liveness) {
    if (liveness == Liveness::notRunning) {
        out << "Summary: the helper is not running: nothing watches the owner or puts the "
               "earlier settings back until it starts again (systemctl start "
               "marrowlink-network-helper); it restores what is owed when it starts.\n";
        return;
    }
    if (liveness == Liveness::startsOnFirstClient) {
        out << "Summary: the helper is not running; systemd starts it for the first client, "
               "and it restores what is owed when it starts.\n";
        return;
    }
    if (status.restoreOwed == true)
        out << "Summary: a restore is owed; the helper retries it every second until the "
               "earlier settings are back.\n";
    if (desktopFailed(status)) out << "Summary: a desktop target failed (see its reason above).\n";
    if (!status.consistent()) return;
    if (!status.restoreOwed)
        out << "Summary: the helper has published nothing of its session; whether a restore "
               "is owed is unknown.\n";
    else if (status.owner)
        out << "Summary: the proxy is on for the client with pid " << number(status.owner->pid)
            << "; the helper puts the earlier settings back when it exits or says \"restore\".\n";
    else if (anyAtLocalCore(status))
        out << "Summary: settings point at the local core, but no client of the helper holds "
               "them: the helper did not set them and will not put them back.\n";
    else
        out << "Summary: the proxy is not pointed at the local core, and nothing is owed.\n";
}

Json optionalJson(const std::optional<std::string>& value) {
    // Json() is null, so an unknown field keeps its key in the output instead of disappearing.
    return value ? Json(*value) : Json();
}

Json optionalJson(const std::optional<std::int64_t>& value) {
    return value ? Json(*value) : Json();
}

Json portJson(const std::string& port) {
    std::int64_t value = 0;
    // from_chars stops at the first character that does not belong to the number, hence the check
    // of end: "8303" gives 8303, but "8303x", "" and a number too large for 64 bits give null.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return Json();
    return value;
}

}  // namespace

std::string jsonText(const Json& json) {
    // One line without indentation, with non-ASCII text left as it is. The replace handler puts
    // U+FFFD in place of bytes that are not UTF-8, where dump would otherwise throw.
    const std::string dumped = json.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Everything to escape lies inside strings (outside them JSON is plain ASCII), where
    // \uNNNN stands for the same scalar.
    std::string out;
    for (std::size_t i = 0; i < dumped.size();) {
        const auto [scalar, length] = platform::text::decodeScalar(dumped, i);
        if (!scalar || !platform::text::steersDisplay(*scalar)) {
            out.append(dumped, i, length);
        } else if (*scalar > 0xFFFF) {
            // A JSON escape holds 16 bits, so a larger scalar becomes a surrogate pair. For
            // U+E0001 the offset is 0xD0001: its upper bits 0x340 give DB40 and its lower ten bits
            // 0x001 give DC01.
            const std::uint32_t offset = *scalar - 0x10000;
            platform::text::appendHex(out, "\\u", 0xD800 + (offset >> 10), 4, false);
            platform::text::appendHex(out, "\\u", 0xDC00 + (offset & 0x3FF), 4, false);
        } else {
            platform::text::appendHex(out, "\\u", *scalar, 4, false);
        }
        i += length;
    }
    return out;
}

// An unset restoreOwed counts as consistent, which is why summarise has a line of its own for that
// case.
bool RunningStatus::consistent() const {
    return restoreOwed != true && !desktopFailed(*this);
}

RunningStatus readStatus(const Value& root) {
    if (!root.isDictionary()) throw MalformedState("its top level is not a dictionary");
    RunningStatus status;
    if (root.contains(RunningState::helperKey)) {
        const Value helper = expect(root.get(RunningState::helperKey), &Value::isDictionary,
                                    "\"Helper\" is not a dictionary");
        auto field = [&](const char* key) {
            auto value = helper.get(key);
            return value ? value->asInteger() : std::nullopt;
        };
        status.helper = HelperProcess{field("PID"), field("StartTime")};
    }
    status.appliedBy = text(root.get("AppliedBy"));
    if (root.contains("Services")) {
        const Value list =
            expect(root.get("Services"), &Value::isArray, "\"Services\" is not an array");
        status.services.emplace();
        for (std::size_t i = 0; i < list.size(); ++i)
            status.services->push_back(readService(
                expect(list.at(i), &Value::isDictionary, "a service is not a dictionary")));
    }
    if (auto owed = root.get(RunningState::restoreOwedKey)) {
        status.restoreOwed = owed->asBoolean();
        if (!status.restoreOwed) throw MalformedState("\"RestoreOwed\" is not a boolean");
    }
    if (root.contains(RunningState::ownerKey)) {
        const Value owner = expect(root.get(RunningState::ownerKey), &Value::isDictionary,
                                   "\"Owner\" is not a dictionary");
        auto field = [&](const char* key) {
            auto value = owner.get(key);
            return value ? value->asInteger() : std::nullopt;
        };
        status.owner = OwnerState{field("UID"), field("PID"), field("Port")};
    }
    if (root.contains(RunningState::desktopKey)) {
        const Value list = expect(root.get(RunningState::desktopKey), &Value::isArray,
                                  "\"Desktop\" is not an array");
        status.desktop.emplace();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Value entry =
                expect(list.at(i), &Value::isDictionary, "a desktop target is not a dictionary");
            auto uid = entry.get("UID");
            status.desktop->push_back({string(entry.get("Target")),
                                       uid ? uid->asInteger() : std::nullopt,
                                       string(entry.get("State")), string(entry.get("Reason"))});
        }
    }
    return status;
}

Liveness liveness(const RunningStatus& status, const std::string& socket) {
    if (!status.helper || !status.helper->pid || !status.helper->startTime ||
        *status.helper->pid <= 0 || *status.helper->pid > std::numeric_limits<pid_t>::max())
        return Liveness::unknown;
    try {
        const auto started = platform::proc::startTime(static_cast<pid_t>(*status.helper->pid));
        if (started && static_cast<std::int64_t>(*started) == *status.helper->startTime)
            return Liveness::running;
        // Where /proc hides other users' processes, a missing root process proves nothing;
        // PID 1 is never missing where it is shown.
        if (!started && !platform::proc::startTime(1)) return Liveness::unknown;
        return platform::proc::unixSocketListening(socket) ? Liveness::startsOnFirstClient
                                                           : Liveness::notRunning;
    } catch (const std::system_error&) {
        return Liveness::unknown;
    }
}

std::string describe(const RunningStatus& status, Liveness liveness) {
    std::ostringstream out;
    describeHelper(out, status, liveness);
    describeServices(out, status);
    out << "Owner: ";
    if (status.owner)
        out << "uid " << number(status.owner->uid) << ", pid " << number(status.owner->pid)
            << ", port " << number(status.owner->port) << "\n";
    else
        out << "none\n";
    out << "Restore owed: "
        << (!status.restoreOwed   ? "unknown"
            : *status.restoreOwed ? "yes"
                                  : "no")
        << "\n";
    if (status.desktop) {
        out << "Desktop:" << (status.desktop->empty() ? " no targets" : "") << "\n";
        for (const DesktopTarget& target : *status.desktop) {
            out << "  " << (target.target.empty() ? "?" : printable(target.target)) << ", uid "
                << number(target.uid) << ": "
                << (target.state.empty() ? "?" : printable(target.state));
            if (!target.reason.empty()) out << " (" << printable(target.reason) << ")";
            out << "\n";
        }
    }
    summarise(out, status, liveness);
    return out.str();
}

Json toJson(const RunningStatus& status, Liveness liveness, const std::string& stateFile) {
    Json services;  // null: nothing applied yet
    if (status.services) {
        services = Json::array();
        for (const ServiceState& service : *status.services) {
            Json proxies = Json::object();
            for (const ProxySetting& setting : service.proxies) {
                std::string key = setting.protocol;
                std::transform(key.begin(), key.end(), key.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                proxies[key] = {{"enabled", setting.enabled},
                                {"host", setting.host.empty() ? Json() : Json(setting.host)},
                                {"port", portJson(setting.port)},
                                {"localCore", setting.atLocalCore}};
            }
            services.push_back({{"serviceID", optionalJson(service.serviceID)},
                                {"name", optionalJson(service.name)},
                                {"localCore", localCore(service)},
                                {"proxies", std::move(proxies)}});
        }
    }
    Json owner;
    if (status.owner)
        owner = {{"uid", optionalJson(status.owner->uid)},
                 {"pid", optionalJson(status.owner->pid)},
                 {"port", optionalJson(status.owner->port)}};
    Json desktop;
    if (status.desktop) {
        desktop = Json::array();
        for (const DesktopTarget& target : *status.desktop)
            desktop.push_back({{"target", target.target},
                               {"uid", optionalJson(target.uid)},
                               {"state", target.state},
                               {"reason", target.reason}});
    }
    return {{"stateFile", stateFile},
            {"published", true},
            {"helper",
             {{"pid", optionalJson(status.helper ? status.helper->pid : std::nullopt)},
              {"state", livenessName(liveness)}}},
            {"appliedBy", optionalJson(status.appliedBy)},
            {"services", std::move(services)},
            {"owner", std::move(owner)},
            {"restoreOwed", status.restoreOwed ? Json(*status.restoreOwed) : Json()},
            {"desktop", std::move(desktop)},
            {"consistent", status.consistent()}};
}

}  // namespace helperctl
