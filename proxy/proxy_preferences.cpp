#include "proxy/proxy_preferences.h"

#include <malloc.h>

#include <exception>
#include <map>
#include <string_view>
#include <unordered_map>

#include "model/client_error.h"
#include "platform/fs/files.h"
#include "proxy/journal_file.h"
#include "proxy/local_proxy.h"
#include "proxy/plist_text.h"

namespace fs = platform::fs;
using platform::netprefs::Session;
using platform::plist::Value;
using platform::plist::View;

namespace {

constexpr const char* kSessionName = "Marrowlink Network Helper";
constexpr const char* kLoopback = "127.0.0.1";
// A journal holds nine keys for a handful of services; anything near this size is not ours.
constexpr std::size_t kJournalSizeLimit = 1 << 20;
constexpr const char* kPrefixes[] = {"HTTP", "HTTPS", "SOCKS"};
constexpr const char* kSuffixes[] = {"Enable", "Proxy", "Port"};

// Owns a session from a successful lock on: whatever way the operation ends, the lock is let go,
// uncommitted changes are dropped, and then the session is released.
class LockedSession {
  public:
    explicit LockedSession(std::unique_ptr<Session> session) : session_(std::move(session)) {}
    LockedSession(const LockedSession&) = delete;
    LockedSession& operator=(const LockedSession&) = delete;
    ~LockedSession() {
        try {
            session_->unlock();
            session_->synchronize();
        } catch (...) {
            // Releasing the session below still drops the lock and the changes.
        }
    }
    Session* operator->() const { return session_.get(); }
    Session& operator*() const { return *session_; }

  private:
    std::unique_ptr<Session> session_;
};

// Hands the memory an operation used back to the system when it ends, however it ends: the trees
// of a large store take tens of megabytes for a moment, and the helper mostly idles.
class ReturnsMemory {
  public:
    ReturnsMemory() = default;
    ReturnsMemory(const ReturnsMemory&) = delete;
    ReturnsMemory& operator=(const ReturnsMemory&) = delete;
    ~ReturnsMemory() { ::malloc_trim(0); }
};

// The session's own reason for a false answer becomes the cause beside the client's message.
[[noreturn]] void sessionFailed(const Session& session, const char* message, const char* call) {
    if (const std::exception_ptr error = session.lastError()) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            throwWithCause(message);
        }
    }
    throw ClientError(message, std::string(call) + " of the network preferences failed");
}

std::string identifier(const Session& session, std::size_t service) {
    return session.serviceID(service).value_or("");
}

// A missing configuration, or one that is not a dictionary, reads as empty. Borrowed from the
// session until it next changes.
std::optional<View> configurationView(const Session& session, std::size_t service) {
    auto value = session.proxiesConfigurationView(service);
    return value && value->isDictionary() ? value : std::nullopt;
}

// The same as a copy to change and write back.
Value configuration(const Session& session, std::size_t service) {
    auto value = configurationView(session, service);
    return value ? value->copy() : Value::dictionary();
}

// The settings carry our own values: host 127.0.0.1 and a port we own. Enable plays no part.
bool pointsAtUs(View config, const std::string& prefix) {
    return LocalProxy::pointsAtLocalCore(string(config.get(prefix + "Proxy")),
                                         string(config.get(prefix + "Port")));
}

}  // namespace

ProxyPreferences::ProxyPreferences(std::filesystem::path directory,
                                   std::shared_ptr<RecoveryEvents> events)
    : ProxyPreferences(std::move(directory),
                       std::make_shared<platform::netprefs::FileNetworkPreferences>(),
                       std::make_shared<ProcessEffectiveUser>(), nullptr, std::move(events)) {}

ProxyPreferences::ProxyPreferences(std::filesystem::path directory,
                                   std::shared_ptr<platform::netprefs::NetworkPreferences> network,
                                   std::shared_ptr<const EffectiveUser> user,
                                   std::shared_ptr<DesktopProxy> desktop,
                                   std::shared_ptr<RecoveryEvents> events)
    : keys_{"HTTPEnable", "HTTPProxy",   "HTTPPort",   "HTTPSEnable", "HTTPSProxy",
            "HTTPSPort",  "SOCKSEnable", "SOCKSProxy", "SOCKSPort"},
      journal_(std::move(directory) / journalName),
      network_(std::move(network)),
      user_(std::move(user)),
      desktop_(std::move(desktop)),
      events_(std::move(events)) {}

void ProxyPreferences::removeInterruptedWrites() const {
    std::call_once(tidied_, [this] {
        try {
            // Only this helper writes the journal, and nothing of it runs yet.
            fs::removeStaleTemporaries(journal_);
            // The state directory may have been made without a sync (systemd's StateDirectory=
            // does): its name is made durable before a journal the next enable relies on goes in.
            if (fs::exists(journal_.parent_path()))
                fs::syncDirectory(journal_.parent_path().parent_path());
        } catch (const std::exception&) {
            // Left for the next start.
        }
        if (desktop_) desktop_->removeInterruptedWrites();
        if (user_->id() != 0) return;
        const auto done = network_->removeInterruptedWrites();
        if (done.store && events_) events_->storeRecovered(done.store->file, done.store->temporary);
    });
}

bool ProxyPreferences::needsRecovery() const {
    removeInterruptedWrites();
    return fs::exists(journal_);
}

bool ProxyPreferences::desktopNeedsRecovery() const {
    return desktop_ && desktop_->needsRecovery();
}

std::unique_ptr<Session> ProxyPreferences::preferences() const {
    if (user_->id() != 0)
        throw ClientError("网络助手需要由系统启动",
                          "running as uid " + std::to_string(user_->id()) + ", not root");
    std::unique_ptr<Session> session;
    try {
        session = network_->open(kSessionName);
    } catch (...) {
        throwWithCause("无法打开系统网络设置");
    }
    if (!session)
        throw ClientError("无法打开系统网络设置", "the network preferences gave no session");
    return session;
}

void ProxyPreferences::writeJournal(const Value& snapshot) const {
    // Durable before the first change; read back as a restore would read it.
    JournalFile::write(journal_, snapshot, kJournalSizeLimit);
}

std::optional<Value> ProxyPreferences::readJournal() const {
    auto root = JournalFile::read(journal_, kJournalSizeLimit, events_.get());
    if (!root) return std::nullopt;
    if (!root->isDictionary())
        JournalFile::damaged(journal_, "its root is not a dictionary", events_.get());
    for (const auto& [key, entry] : root->view().items())
        if (!entry.isDictionary())
            JournalFile::damaged(journal_, "an entry is not a dictionary", events_.get());
    return root;
}

ProxyPreferencesAccess::Services ProxyPreferences::enableStore(std::int64_t port) {
    ReturnsMemory trim;
    // A journal left holds the values from before an earlier enable: they go back first, so
    // that the new journal holds them again. Another user's desktop restore owed has no part
    // in this.
    if (needsRecovery()) restoreStore();

    auto opened = preferences();
    if (!opened->lock()) sessionFailed(*opened, "无法锁定网络设置", "lock");
    LockedSession session(std::move(opened));

    // Which service's values each journal entry holds. Only that service is changed below, so
    // that a disabled service, or an earlier one sharing the identifier, whose values the journal
    // does not hold is never pointed at us.
    std::map<std::string, std::size_t> journaled;
    Value snapshot = Value::dictionary();
    const std::size_t count = session->serviceCount();
    for (std::size_t i = 0; i < count; ++i) {
        if (!session->enabled(i) || !session->hasProxies(i)) continue;
        Value saved = Value::dictionary();
        if (auto config = configurationView(*session, i))
            for (const auto& key : keys_)
                if (auto value = config->get(key)) saved.set(key, value->copy());
        std::string id = identifier(*session, i);
        snapshot.set(id, std::move(saved));
        journaled[id] = i;
    }
    if (journaled.empty())
        throw ClientError("没有可用的系统网络服务",
                          "no enabled network service has a Proxies protocol");

    writeJournal(snapshot);

    for (std::size_t i = 0; i < count; ++i) {
        auto entry = journaled.find(identifier(*session, i));
        if (entry == journaled.end() || entry->second != i) continue;
        if (!session->hasProxies(i)) continue;
        Value config = configuration(*session, i);
        for (const std::string prefix : kPrefixes) {
            config.set(prefix + "Enable", Value::integer(1));
            config.set(prefix + "Proxy", Value::string(kLoopback));
            config.set(prefix + "Port", Value::integer(port));
        }
        if (!session->setProxiesConfiguration(i, std::move(config)))
            throw ClientError("系统代理设置失败", "set the proxies of service " + entry->first);
    }

    if (!session->commit()) sessionFailed(*session, "系统代理授权或应用失败", "commit");
    if (!session->apply()) sessionFailed(*session, "系统代理授权或应用失败", "apply");
    Services changed;
    for (const auto& [id, index] : journaled)
        changed.push_back(id);
    return changed;
}

ProxyPreferencesAccess::Services ProxyPreferences::enable(std::int64_t port, uid_t uid) {
    Services changed = enableStore(port);
    // The desktop follows what the store now holds; when it fails, nothing stays changed.
    if (desktop_) {
        try {
            desktop_->enable(uid, port);
        } catch (...) {
            try {
                restoreStore();
            } catch (...) {
                // Still owed: the journal stays for the next restore.
            }
            throw;
        }
    }
    return changed;
}

ProxyPreferencesAccess::Services ProxyPreferences::restore() {
    // The store first and on its own: the machine's settings never wait on a desktop.
    Services restored = restoreStore();
    if (desktop_) desktop_->restore();
    return restored;
}

ProxyPreferencesAccess::Services ProxyPreferences::restoreStore() {
    removeInterruptedWrites();
    ReturnsMemory trim;
    auto journal = readJournal();
    if (!journal) return {};
    Services restored;

    auto opened = preferences();
    if (!opened->lock()) sessionFailed(*opened, "无法锁定网络设置以恢复代理", "lock");
    LockedSession session(std::move(opened));
    // A store that is not there cannot have the services back, and a crash may be what lost it.
    if (!session->stored() && !journal->keys().empty())
        throw ClientError("无法打开系统网络设置",
                          "the network services store is missing; its earlier proxy settings "
                          "stay in the journal " +
                              journal_.string() + " until the store is back");

    const std::size_t count = session->serviceCount();
    // Indexed once: a lookup in the journal's dictionary walks it.
    const auto items = journal->view().items();
    const std::unordered_map<std::string_view, View> entries(items.begin(), items.end());
    for (std::size_t i = 0; i < count; ++i) {
        auto found = entries.find(identifier(*session, i));
        auto saved = found == entries.end() ? std::nullopt : std::optional<View>(found->second);
        if (!saved || !session->hasProxies(i)) continue;
        Value config = configuration(*session, i);
        for (const std::string prefix : kPrefixes) {
            if (!pointsAtUs(config.view(), prefix)) continue;  // changed since: not ours
            for (const char* suffix : kSuffixes) {
                std::string key = prefix + suffix;
                if (auto value = saved->get(key))
                    config.set(key, value->copy());
                else
                    config.remove(key);
            }
        }
        if (!session->setProxiesConfiguration(i, std::move(config)))
            throw ClientError("无法恢复系统代理",
                              "set the proxies of service " + std::string(found->first));
        restored.push_back(std::string(found->first));
    }

    if (!session->commit())
        sessionFailed(*session, "代理恢复未获授权，请点击恢复代理重试", "commit");
    if (!session->apply()) sessionFailed(*session, "代理恢复未获授权，请点击恢复代理重试", "apply");
    JournalFile::remove(journal_);
    return restored;
}
