#include "proxy/desktop_proxy.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <set>
#include <system_error>

#include "model/client_error.h"
#include "platform/desktop/bus_probe.h"
#include "platform/fs/files.h"
#include "proxy/local_proxy.h"
#include "proxy/running_state.h"

namespace desktop = platform::desktop;
namespace fs = platform::fs;
using desktop::Change;
using desktop::DesktopError;
using desktop::Snapshot;
using platform::plist::Value;

namespace {

using States = std::vector<std::pair<std::string, std::string>>;

// `states` followed by each of `targets` in `state`.
States withState(States states, const std::vector<std::string>& targets, const char* state) {
    for (const auto& t : targets)
        states.push_back({t, state});
    return states;
}

constexpr const char* kEnableFailed = "系统代理设置失败";
constexpr const char* kRestoreFailed = "无法恢复系统代理";
// No trailing dash, so that removeInterruptedWrites() matches temporaries with and without a user
// ID in the name.
constexpr const char* kJournalStem = "desktop-recovery";
constexpr const char* kJournalPrefix = "desktop-recovery-";
constexpr const char* kJournalSuffix = ".plist";
constexpr const char* kProtocols[] = {"http", "https", "socks"};
constexpr const char* kKdeProxies[] = {"httpProxy", "httpsProxy", "socksProxy"};

// The number must use up the whole text: "8303" counts, while "8303x" stops early and "" is
// refused outright.
bool ownedPort(std::string_view text) {
    std::int64_t port = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() &&
           LocalProxy::ownedPorts().contains(port);
}

// GNOME: host '127.0.0.1' and a port of ours, as dconf prints them.
bool gnomeOurs(const desktop::Values& values, const std::string& protocol) {
    // The quotes belong to the host's text, while the port is compared as a bare number. A key
    // that is missing or has no user value never counts as ours.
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
    // The saved value may be an empty optional, meaning the user had none; it is passed on as
    // such, not as an empty text.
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
        // A journaled target that the snapshot does not hold gives no change and no error.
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
            // The mode goes back only if some protocol was still ours and the mode is still the
            // one enable() wrote. A user who has since chosen another mode keeps it.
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
            // The same rule as for GNOME's mode: a type other than 1 is a later choice and stays.
            if (anyOurs && type != current->values.end() && kdeText(type->second) == "1")
                putBack(change, saved.values, current->values, "ProxyType");
            // What enable added goes again with the last of its keys.
            change.dropEmptyGroup = !saved.groupPresent && current->groupPresent;
            change.dropEmptyFile = !saved.filePresent && current->filePresent;
        }
        // The drop flags do not depend on any key being ours, so a change without values still
        // counts when an added group or file remains.
        if (!change.values.empty() || change.dropEmptyGroup || change.dropEmptyFile)
            changes.push_back(std::move(change));
    }
    return changes;
}

DesktopProxy::DesktopProxy(std::shared_ptr<desktop::DesktopSettings> settings,
                           std::filesystem::path legacyJournal, std::filesystem::path runningFile,
                           std::filesystem::path userRuntime,
                           std::shared_ptr<RecoveryEvents> events)
    : settings_(std::move(settings)),
      directory_(legacyJournal.parent_path()),
      legacy_(std::move(legacyJournal), events.get()),
      runningFile_(std::move(runningFile)),
      userRuntime_(std::move(userRuntime)),
      events_(std::move(events)) {}

// User 1000 gives "desktop-recovery-1000.plist". journalUsers() parses this same form back, so the
// two must change together.
std::filesystem::path DesktopProxy::journalFor(uid_t uid) const {
    return directory_ / (std::string(kJournalPrefix) + std::to_string(uid) + kJournalSuffix);
}

bool DesktopProxy::busPresent(uid_t uid) const {
    return desktop::busAnswers(userRuntime_ / std::to_string(uid) / "bus");
}

bool DesktopProxy::needsRecovery() const {
    if (legacy_.exists()) return true;
    // Unlike owed(), this moves nothing. A directory that exists but cannot be listed throws
    // instead of reading as nothing owed.
    return !journalUsers().empty();
}

std::vector<uid_t> DesktopProxy::journalUsers() const {
    std::vector<uid_t> users;
    std::error_code error;
    std::filesystem::directory_iterator entries(directory_, error);
    if (error) {
        // A state directory not yet created simply means no journals.
        if (error == std::errc::no_such_file_or_directory) return users;
        throw std::system_error(error, "list " + directory_.string());
    }
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const std::string_view prefix = kJournalPrefix, suffix = kJournalSuffix;
        // The length test leaves at least one character between prefix and suffix, so digits[0]
        // below exists.
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix))
            continue;
        const std::string_view digits(name.data() + prefix.size(),
                                      name.size() - prefix.size() - suffix.size());
        // Parsed in 64 bits so that a number too large for a user ID fails the range test instead
        // of being cut short by the cast.
        std::uint64_t uid = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
        // Only the name this class writes: no sign, no leading zero, a user ID's range.
        if (ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '0' ||
            uid > UINT32_MAX - 1)
            continue;
        users.push_back(static_cast<uid_t>(uid));
    }
    // Directory order is unspecified; sorting gives restore() a fixed order of users.
    std::sort(users.begin(), users.end());
    return users;
}

bool DesktopProxy::adoptLegacy(std::optional<uid_t> uid) {
    if (!legacy_.exists()) return false;
    std::optional<DesktopRecord> record;
    try {
        record = legacy_.read();
    } catch (const std::exception&) {
        return false;  // set aside when damaged, or just taken over by another call
    }
    if (!record || (uid && record->uid != *uid)) return false;
    const auto to = journalFor(record->uid);
    // That user's own journal is restored first; this one waits for a later call.
    if (fs::exists(to)) return false;
    fs::moveFile(legacy_.path(), to);
    return true;
}

std::vector<uid_t> DesktopProxy::owed() {
    // Taken over first, so that its user appears in the list. The result can be ignored, since
    // restore() looks at the earlier journal again at the end.
    adoptLegacy();
    return journalUsers();
}

void DesktopProxy::removeInterruptedWrites() const {
    // Temporaries are named ".<journal name>.XXXXXX"; the journal they were for may be gone.
    std::error_code error;
    std::filesystem::directory_iterator entries(directory_, error);
    if (error) return;
    // Included whatever its name, as the constructor's caller chose it and it need not begin with
    // the stem.
    std::set<std::filesystem::path> journals{legacy_.path()};
    const std::string prefix = std::string(".") + kJournalStem;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        // ".desktop-recovery-1000.plist.Ab12Cd" yields "desktop-recovery-1000.plist". The set
        // keeps several leftovers of one journal from being handled repeatedly.
        journals.insert(directory_ / name.substr(1, dot - 1));
    }
    for (const auto& journal : journals) {
        // One try for each journal, so that a failure does not keep the others from being tidied.
        try {
            fs::removeStaleTemporaries(journal);
        } catch (const std::exception&) {
            // Left for the next start.
        }
    }
}

// `reason` belongs to the whole step and is repeated in each entry, including those of targets
// that did not cause it.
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

DesktopProxy::Outcome DesktopProxy::enable(uid_t uid, std::int64_t port) {
    const std::vector<std::string> both = {desktop::gnomeTarget, desktop::kdeTarget};
    const auto failed = [&](const std::vector<std::string>& targets, const std::string& reason) {
        publish(uid, withState({}, targets, "failed"), reason);
        return DesktopStepError(kEnableFailed, reason, targets);
    };
    const auto skippedAll = [&](const std::string& reason) {
        publish(uid, withState({}, both, "skipped"), reason);
        return Outcome{{}, reason, false};
    };
    std::unique_ptr<desktop::Session> session;
    Snapshot now;
    try {
        session = settings_->open(uid, desktop::Bus::user);
        now = session->read();
    } catch (const desktop::NoDesktopError& e) {
        return skippedAll(e.what());
    } catch (const DesktopError& e) {
        throw failed(both, e.what());
    }
    if (!now.bus) return skippedAll("no session bus");

    const std::string p = std::to_string(port);
    DesktopRecord record{uid, {}};
    std::vector<Change> changes;
    States skipped;
    std::string skipReason;
    for (const auto& target : now.targets) {
        if (!target.available) {
            skipped.push_back({target.target, "skipped"});
            skipReason = target.reason;
            continue;
        }
        // A value that could never be written back would make the restore fail for ever.
        for (const auto& [key, value] : target.values)
            if (!desktop::restorable(target.target, key, value))
                throw failed({target.target}, "unrestorable value read for " + key);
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
        return {{}, skipReason, false};
    }

    // The journal first: from here on a crash leaves what is needed to put every value back.
    // One already there holds the values from before the first enable and stays; a target it
    // does not name (KDE's file made since) is added to it before that target is written.
    DesktopJournal journal(journalFor(uid), events_.get());
    std::optional<DesktopRecord> kept;
    try {
        kept = journal.read();
    } catch (const ClientError&) {
        if (journal.exists()) throw;  // could not be set aside: nothing is written over it
    }
    if (!kept) {
        journal.write(record);
    } else {
        DesktopRecord merged = *kept;
        for (const auto& target : record.targets)
            if (std::none_of(kept->targets.begin(), kept->targets.end(),
                             [&](const auto& t) { return t.target == target.target; }))
                merged.targets.push_back(target);
        if (merged.targets.size() != kept->targets.size()) {
            try {
                journal.write(merged);
            } catch (...) {
                // A write that did not read back is removed: the values from before go back.
                journal.write(*kept);
                throw;
            }
        }
    }
    std::vector<std::string> targets;
    for (const auto& c : changes)
        targets.push_back(c.target);
    try {
        session->write(changes);
    } catch (const DesktopError& e) {
        publish(uid, withState(skipped, targets, "failed"), e.what());
        throw DesktopStepError(kEnableFailed, e.what(), targets);
    }
    publish(uid, withState(skipped, targets, "applied"), skipped.empty() ? "" : skipReason);
    return {targets, skipped.empty() ? "" : skipReason, false};
}

DesktopProxy::Outcome DesktopProxy::restore(uid_t uid) {
    DesktopJournal journal(journalFor(uid), events_.get());
    auto record = journal.read();
    if (!record) {
        // The earlier single journal may be this user's.
        if (!adoptLegacy(uid)) return {};
        record = journal.read();
        if (!record) return {};
    }
    std::vector<std::string> targets;
    for (const auto& t : record->targets)
        targets.push_back(t.target);
    try {
        std::unique_ptr<desktop::Session> session;
        try {
            session = settings_->open(record->uid, desktop::Bus::user);
        } catch (const desktop::NoDesktopError& e) {
            // No account, so no desktop left to put back: keeping the journal would only owe a
            // restore nobody can receive.
            journal.remove();
            publish(record->uid, withState({}, targets, "dropped"), e.what());
            adoptLegacy(uid);
            return {targets, e.what(), true};
        }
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
        publish(record->uid, withState({}, targets, "failed"), e.what());
        throw DesktopStepError(kRestoreFailed, e.what(), targets);
    }
    journal.remove();
    publish(record->uid, withState({}, targets, "restored"), "");
    adoptLegacy(uid);
    return {targets, "", false};
}

void DesktopProxy::restore() {
    std::exception_ptr first;
    for (uid_t uid : owed()) {
        try {
            restore(uid);
        } catch (...) {
            // Later failures are not reported, but their users' journals remain unless the failure
            // came after removal.
            if (!first) first = std::current_exception();
        }
    }
    // A damaged earlier journal that could not be taken over.
    if (!first && legacy_.exists()) legacy_.read();
    if (first) std::rethrow_exception(first);
}
