#include "proxy/desktop_proxy.h"

#include <charconv>

#include "model/client_error.h"
#include "proxy/local_proxy.h"
#include "proxy/running_state.h"

namespace desktop = platform::desktop;
using desktop::Change;
using desktop::DesktopError;
using desktop::Snapshot;
using platform::plist::Value;

namespace {

constexpr const char* kEnableFailed = "系统代理设置失败";
constexpr const char* kRestoreFailed = "无法恢复系统代理";
constexpr const char* kProtocols[] = {"http", "https", "socks"};
constexpr const char* kKdeProxies[] = {"httpProxy", "httpsProxy", "socksProxy"};

bool ownedPort(std::string_view text) {
    std::int64_t port = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() &&
           LocalProxy::ownedPorts().contains(port);
}

// GNOME: host '127.0.0.1' and a port of ours, as dconf prints them.
bool gnomeOurs(const desktop::Values& values, const std::string& protocol) {
    auto host = values.find(protocol + "/host");
    auto port = values.find(protocol + "/port");
    return host != values.end() && host->second == "'127.0.0.1'" && port != values.end() &&
           port->second && ownedPort(*port->second);
}

// A KDE value as KConfig reads it (surrounding blanks dropped, \s a blank), enough for the values
// we compare.
std::string kdeText(const std::optional<std::string>& raw) {
    std::string value;
    std::string_view r = raw ? std::string_view(*raw) : std::string_view();
    auto first = r.find_first_not_of(" \t");
    if (first == std::string_view::npos) return value;
    r = r.substr(first, r.find_last_not_of(" \t") - first + 1);
    for (std::size_t i = 0; i < r.size(); ++i) {
        bool blank = r[i] == '\\' && i + 1 < r.size() && r[i + 1] == 's';
        value += blank ? ' ' : r[i];
        if (blank) ++i;
    }
    return value;
}

// KDE: "[scheme://]127.0.0.1 <port>" or "...:<port>".
bool kdeOurs(const std::optional<std::string>& raw) {
    std::string value = kdeText(raw);
    std::string_view v = value;
    if (auto scheme = v.find("://"); scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
    auto split = v.find_last_of(" :");
    if (split == std::string_view::npos) return false;
    std::string_view host = v.substr(0, split);
    while (!host.empty() && host.back() == ' ')
        host.remove_suffix(1);
    return host == "127.0.0.1" && ownedPort(v.substr(split + 1));
}

std::string value(const desktop::Values& values, const std::string& key) {
    auto it = values.find(key);
    return it != values.end() && it->second ? *it->second : std::string();
}

// Puts `key` back unless it already holds the journaled value.
void putBack(Change& change, const desktop::Values& saved, const desktop::Values& now,
             const std::string& key) {
    auto was = saved.find(key);
    if (was == saved.end()) return;  // not journaled: not ours to touch
    auto is = now.find(key);
    if (is != now.end() && is->second == was->second) return;
    change.values[key] = was->second;
}

}  // namespace

std::vector<Change> restoreChanges(const DesktopRecord& record, const Snapshot& now) {
    std::vector<Change> changes;
    for (const auto& saved : record.targets) {
        const desktop::TargetState* current = now.find(saved.target);
        if (!current) continue;
        Change change{saved.target, {}, false, false, false};
        bool anyOurs = false;
        if (saved.target == desktop::gnomeTarget) {
            for (const std::string protocol : kProtocols) {
                if (!gnomeOurs(current->values, protocol)) continue;
                anyOurs = true;
                putBack(change, saved.values, current->values, protocol + "/host");
                putBack(change, saved.values, current->values, protocol + "/port");
            }
            if (anyOurs && value(current->values, "mode") == "'manual'")
                putBack(change, saved.values, current->values, "mode");
        } else {
            for (const std::string key : kKdeProxies) {
                auto it = current->values.find(key);
                if (it == current->values.end() || !kdeOurs(it->second)) continue;
                anyOurs = true;
                putBack(change, saved.values, current->values, key);
            }
            auto type = current->values.find("ProxyType");
            if (anyOurs && type != current->values.end() && kdeText(type->second) == "1")
                putBack(change, saved.values, current->values, "ProxyType");
            // What enable added goes again with the last of its keys.
            change.dropEmptyGroup = !saved.groupPresent && current->groupPresent;
            change.dropEmptyFile = !saved.filePresent && current->filePresent;
        }
        if (!change.values.empty() || change.dropEmptyGroup || change.dropEmptyFile)
            changes.push_back(std::move(change));
    }
    return changes;
}

DesktopProxy::DesktopProxy(std::shared_ptr<desktop::DesktopSettings> settings,
                           std::filesystem::path journal, std::filesystem::path runningFile)
    : settings_(std::move(settings)),
      journal_(std::move(journal)),
      runningFile_(std::move(runningFile)) {}

void DesktopProxy::publish(uid_t uid,
                           const std::vector<std::pair<std::string, std::string>>& states,
                           const std::string& reason) const {
    Value list = Value::array();
    for (const auto& [target, state] : states) {
        Value entry = Value::dictionary();
        entry.set("Target", Value::string(target));
        entry.set("UID", Value::integer(uid));
        entry.set("State", Value::string(state));
        entry.set("Reason", Value::string(reason));
        list.append(std::move(entry));
    }
    try {
        RunningState::publish(runningFile_, RunningState::desktopKey, std::move(list));
    } catch (const std::exception&) {
        // What others may read of our work; the work itself stands.
    }
}

void DesktopProxy::enable(uid_t uid, std::int64_t port) {
    const std::vector<std::pair<std::string, std::string>> both = {{desktop::gnomeTarget, "failed"},
                                                                   {desktop::kdeTarget, "failed"}};
    std::unique_ptr<desktop::Session> session;
    Snapshot now;
    try {
        session = settings_->open(uid, desktop::Bus::user);
        now = session->read();
    } catch (const desktop::NoDesktopError& e) {
        publish(uid, {{desktop::gnomeTarget, "skipped"}, {desktop::kdeTarget, "skipped"}},
                e.what());
        return;
    } catch (const DesktopError& e) {
        publish(uid, both, e.what());
        throw ClientError(kEnableFailed);
    }
    if (!now.bus) {
        publish(uid, {{desktop::gnomeTarget, "skipped"}, {desktop::kdeTarget, "skipped"}},
                "no session bus");
        return;
    }

    const std::string p = std::to_string(port);
    DesktopRecord record{uid, {}};
    std::vector<Change> changes;
    std::vector<std::pair<std::string, std::string>> skipped;
    std::string skipReason;
    for (const auto& target : now.targets) {
        if (!target.available) {
            skipped.push_back({target.target, "skipped"});
            skipReason = target.reason;
            continue;
        }
        record.targets.push_back(
            {target.target, target.values, target.filePresent, target.groupPresent});
        Change change{target.target, {}, false, false, true};
        if (target.target == desktop::gnomeTarget) {
            for (const std::string protocol : kProtocols) {
                change.values[protocol + "/host"] = "'127.0.0.1'";
                change.values[protocol + "/port"] = p;
            }
            change.values["mode"] = "'manual'";
        } else {
            change.values["ProxyType"] = "1";
            change.values["httpProxy"] = "http://127.0.0.1 " + p;
            change.values["httpsProxy"] = "http://127.0.0.1 " + p;
            change.values["socksProxy"] = "socks://127.0.0.1 " + p;
        }
        changes.push_back(std::move(change));
    }
    if (changes.empty()) {
        publish(uid, skipped, skipReason);
        return;
    }

    // The journal first: from here on a crash leaves what is needed to put every value back.
    // One already there holds the values from before the first enable and stays.
    if (!journal_.exists()) journal_.write(record);
    std::vector<std::pair<std::string, std::string>> states = skipped;
    try {
        session->write(changes);
    } catch (const DesktopError& e) {
        for (const auto& c : changes)
            states.push_back({c.target, "failed"});
        publish(uid, states, e.what());
        throw ClientError(kEnableFailed);
    }
    for (const auto& c : changes)
        states.push_back({c.target, "applied"});
    publish(uid, states, skipped.empty() ? "" : skipReason);
}

void DesktopProxy::restore() {
    auto record = journal_.read();
    if (!record) return;
    std::vector<std::pair<std::string, std::string>> states;
    for (const auto& t : record->targets)
        states.push_back({t.target, "failed"});
    try {
        auto session = settings_->open(record->uid, desktop::Bus::user);
        Snapshot now = session->read();
        if (!now.bus) {
            // Logged out or rebooted: a bus of our own for as long as this takes.
            session.reset();
            session = settings_->open(record->uid, desktop::Bus::privateBus);
            now = session->read();
        }
        auto changes = restoreChanges(*record, now);
        if (!changes.empty()) session->write(changes);
    } catch (const DesktopError& e) {
        publish(record->uid, states, e.what());
        throw ClientError(kRestoreFailed);
    }
    journal_.remove();
    for (auto& s : states)
        s.second = "restored";
    publish(record->uid, states, "");
}
