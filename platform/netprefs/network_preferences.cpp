#include "platform/netprefs/network_preferences.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <vector>

#include "platform/fs/fd.h"
#include "platform/fs/files.h"

namespace platform::netprefs {
namespace {

constexpr const char* kServices = "Services";
constexpr const char* kServiceID = "ServiceID";
constexpr const char* kName = "Name";
constexpr const char* kEnabled = "Enabled";
constexpr const char* kProxies = "Proxies";
constexpr const char* kConfiguration = "Configuration";

// The store as a session holds it: the root without "Services", and the services in order.
struct Store {
    plist::Value root = plist::Value::dictionary();
    std::vector<plist::Value> services;
};

// Absent counts as enabled, as a new service is.
bool serviceEnabled(const plist::Value& service) {
    auto flag = service.get(kEnabled);
    return !flag || flag->asBoolean().value_or(false);
}

void requireType(const plist::Value& parent, const char* key, plist::Type type) {
    auto value = parent.get(key);
    if (value && value->type() != type)
        throw plist::Error(std::string("network preferences: \"") + key + "\" has the wrong type");
}

// Throws (std::system_error, plist::Error) when the store cannot be read or is malformed.
Store loadStore(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = fs::readFile(path, storeSizeLimit);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return {};
        throw;
    }
    Store store{plist::parse(bytes), {}};
    if (!store.root.isDictionary())
        throw plist::Error("network preferences: the root is not a dictionary");
    requireType(store.root, kServices, plist::Type::Array);
    if (auto list = store.root.get(kServices)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            plist::Value service = *list->at(i);
            if (!service.isDictionary())
                throw plist::Error("network preferences: a service is not a dictionary");
            requireType(service, kServiceID, plist::Type::String);
            requireType(service, kName, plist::Type::String);
            requireType(service, kEnabled, plist::Type::Boolean);
            requireType(service, kProxies, plist::Type::Dictionary);
            store.services.push_back(std::move(service));
        }
    }
    store.root.remove(kServices);
    return store;
}

std::string serialise(const Store& store) {
    plist::Value root = store.root;
    plist::Value list = plist::Value::array();
    for (const auto& service : store.services)
        list.append(service);
    root.set(kServices, std::move(list));
    return plist::toXml(root);
}

class FileSession final : public Session {
  public:
    FileSession(const StorePaths& paths, std::string name, Store store)
        : paths_(paths), name_(std::move(name)), committed_(store), working_(std::move(store)) {}

    bool lock() override {
        if (lock_) return false;  // already held by this session
        UniqueFd fd(::open(paths_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return false;
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        try {
            committed_ = loadStore(paths_.store);
        } catch (const std::exception&) {
            return false;  // fd closes, releasing the lock
        }
        working_ = committed_;
        lock_ = std::move(fd);
        return true;
    }

    void unlock() override { lock_.reset(); }

    std::size_t serviceCount() const override { return working_.services.size(); }

    bool enabled(std::size_t service) const override {
        const plist::Value* entry = find(service);
        return entry != nullptr && serviceEnabled(*entry);
    }

    std::optional<std::string> serviceID(std::size_t service) const override {
        const plist::Value* entry = find(service);
        if (entry == nullptr) return std::nullopt;
        auto id = entry->get(kServiceID);
        return id ? id->asString() : std::nullopt;
    }

    bool hasProxies(std::size_t service) const override {
        const plist::Value* entry = find(service);
        return entry != nullptr && entry->contains(kProxies);
    }

    std::optional<plist::Value> proxiesConfiguration(std::size_t service) const override {
        const plist::Value* entry = find(service);
        if (entry == nullptr) return std::nullopt;
        auto proxies = entry->get(kProxies);
        return proxies ? proxies->get(kConfiguration) : std::nullopt;
    }

    bool setProxiesConfiguration(std::size_t service, const plist::Value& configuration) override {
        if (service >= working_.services.size()) return false;
        plist::Value& entry = working_.services[service];
        auto proxies = entry.get(kProxies);
        if (!proxies) return false;
        proxies->set(kConfiguration, configuration);
        entry.set(kProxies, std::move(*proxies));
        return true;
    }

    bool commit() override {
        if (!lock_) return false;
        try {
            fs::writeFileAtomic(paths_.store, serialise(working_), 0644);
        } catch (const std::exception&) {
            return false;
        }
        committed_ = working_;
        return true;
    }

    bool apply() override {
        try {
            plist::Value list = plist::Value::array();
            for (const auto& service : committed_.services) {
                auto proxies = service.get(kProxies);
                if (!serviceEnabled(service) || !proxies) continue;
                plist::Value running = plist::Value::dictionary();
                for (const char* key : {kServiceID, kName})
                    if (auto value = service.get(key)) running.set(key, std::move(*value));
                if (auto configuration = proxies->get(kConfiguration))
                    running.set(kConfiguration, std::move(*configuration));
                list.append(std::move(running));
            }
            // Keys other writers keep in the running state (the helper's own) stay as they are.
            plist::Value root = plist::Value::dictionary();
            try {
                plist::Value existing = plist::parse(fs::readFile(paths_.running, storeSizeLimit));
                if (existing.isDictionary()) root = std::move(existing);
            } catch (const std::exception&) {
                // Missing or unreadable: written afresh.
            }
            root.set(kServices, std::move(list));
            root.set("AppliedBy", plist::Value::string(name_));
            fs::createDirectories(paths_.running.parent_path(), 0755);
            fs::writeFileAtomic(paths_.running, plist::toXml(root), 0644);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    void synchronize() override {
        try {
            committed_ = loadStore(paths_.store);
        } catch (const std::exception&) {
            // The store went bad under us: keep the last good view rather than none.
        }
        working_ = committed_;
    }

  private:
    const plist::Value* find(std::size_t service) const {
        return service < working_.services.size() ? &working_.services[service] : nullptr;
    }

    StorePaths paths_;
    std::string name_;
    Store committed_;
    Store working_;
    UniqueFd lock_;
};

}  // namespace

FileNetworkPreferences::FileNetworkPreferences(StorePaths paths) : paths_(std::move(paths)) {}

std::unique_ptr<Session> FileNetworkPreferences::open(std::string_view name) {
    try {
        return std::make_unique<FileSession>(paths_, std::string(name), loadStore(paths_.store));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace platform::netprefs
