#include "platform/netprefs/network_preferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Where a service's configuration lies: root dictionary, "Services", the service, "Proxies".
constexpr std::size_t kConfigurationDepth = 4;

// The store as a session holds it: the whole tree, "Services" included, and the services in it.
// While `xml`, the tree is what the session's stored bytes (XML) hold but for the configurations
// marked edited, and each service's configuration, if any, lies at its span in those bytes.
struct Store {
    plist::Value root = plist::Value::dictionary();
    std::vector<plist::Ref> services;  // borrowed from root
    bool xml = false;
    std::vector<std::optional<plist::Span>> configurations;
    std::vector<bool> edited;
};

// Absent counts as enabled, as a new service is.
bool serviceEnabled(plist::View service) {
    auto flag = service.get(kEnabled);
    return !flag || flag->asBoolean().value_or(false);
}

void requireType(plist::View parent, const char* key, plist::Type type) {
    auto value = parent.get(key);
    if (value && value->type() != type)
        throw plist::Error(std::string("network preferences: \"") + key + "\" has the wrong type");
}

// The store's bytes, or none when there is no store file. Throws std::system_error.
std::optional<std::string> readStore(const std::filesystem::path& path) {
    try {
        return fs::readFile(path, storeSizeLimit);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        throw;
    }
}

// Whether the store file holds exactly `expected` (none: there is no store file), compared a
// piece at a time so that an unchanged store costs no copy of it. Throws std::system_error.
bool storeHolds(const std::filesystem::path& path, const std::optional<std::string>& expected) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return !expected;
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "stat " + path.string());
    if (!expected || static_cast<std::size_t>(st.st_size) != expected->size()) return false;
    char piece[16384];
    std::size_t used = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
        if (n == 0) return used == expected->size();
        const auto got = static_cast<std::size_t>(n);
        if (got > expected->size() - used || std::memcmp(piece, expected->data() + used, got) != 0)
            return false;
        used += got;
    }
}

// Throws plist::Error when the store is malformed. No bytes is an empty store.
Store parseStore(const std::optional<std::string>& bytes) {
    Store store;
    std::vector<plist::Located> found;
    if (bytes) {
        store.root = plist::parseLocating(*bytes, kConfiguration, kConfigurationDepth, found);
        store.xml = !bytes->starts_with("bplist00");  // what parse reads as binary
    }
    if (!store.root.isDictionary())
        throw plist::Error("network preferences: the root is not a dictionary");
    requireType(store.root.view(), kServices, plist::Type::Array);
    if (!store.root.contains(kServices)) {
        // Written out with the list from now on, so the bytes no longer hold the tree.
        store.root.set(kServices, plist::Value::array());
        store.xml = false;
    }
    plist::Ref list = *store.root.ref().get(kServices);
    const std::size_t count = list.size();
    store.services.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        plist::Ref service = *list.at(i);
        if (!service.isDictionary())
            throw plist::Error("network preferences: a service is not a dictionary");
        requireType(service, kServiceID, plist::Type::String);
        requireType(service, kName, plist::Type::String);
        requireType(service, kEnabled, plist::Type::Boolean);
        requireType(service, kProxies, plist::Type::Dictionary);
        store.services.push_back(service);
    }
    // The services' configurations are among those found, in the same order.
    store.configurations.resize(count);
    store.edited.resize(count);
    auto next = found.begin();
    for (std::size_t i = 0; i < count; ++i) {
        auto proxies = store.services[i].get(kProxies);
        auto configuration = proxies ? proxies->get(kConfiguration) : std::nullopt;
        if (!configuration) continue;
        while (next != found.end() && next->value.node() != configuration->node())
            ++next;
        if (next == found.end()) break;
        store.configurations[i] = next->span;
    }
    return store;
}

Store loadStore(const std::filesystem::path& path) {
    return parseStore(readStore(path));
}

// Whether the open lock file is the one to lock: ours, 0600, a plain file with no other name.
bool trustworthyLock(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0600 && st.st_nlink == 1;
}

bool sameFile(int fd, const std::filesystem::path& path) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The lock file, taken: the existing one when it can be trusted, otherwise a fresh one renamed
// over whatever was at the path (rename replaces a link rather than following it). Another
// process may replace the file between opening and locking; the lock then belongs to a file
// nobody else will open, so it is taken again on the new one. `wait` false gives up (empty)
// while another process holds the lock. Throws std::system_error.
UniqueFd takeLock(const std::filesystem::path& path, bool wait) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
        if (!fd || !trustworthyLock(fd.get())) fd = fs::replaceWithEmptyFile(path, 0600);
        while (::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK && !wait) return {};
            if (errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "lock " + path.string());
        }
        if (sameFile(fd.get(), path)) return fd;
    }
    throw std::system_error(EAGAIN, std::generic_category(), "lock " + path.string());
}

class FileSession final : public Session {
  public:
    FileSession(const StorePaths& paths, std::string name, std::optional<std::string> bytes,
                Store store)
        : paths_(paths),
          name_(std::move(name)),
          bytes_(std::move(bytes)),
          store_(std::move(store)) {}

    bool lock() override {
        if (lock_) return false;  // already held by this session
        try {
            UniqueFd fd = takeLock(paths_.lock, true);
            // What was read before the lock is reused when the store has not changed since and
            // this session changed nothing; otherwise it is read afresh under the lock.
            if (changed_ || dismantled_ || !storeHolds(paths_.store, bytes_))
                adopt(readStore(paths_.store));
            changed_ = stale_ = dismantled_ = false;
            lock_ = std::move(fd);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    void unlock() override { lock_.reset(); }

    bool stored() const override {
        current();
        return bytes_.has_value();
    }

    std::size_t serviceCount() const override { return current().services.size(); }

    bool enabled(std::size_t service) const override {
        auto entry = find(service);
        return entry && serviceEnabled(*entry);
    }

    std::optional<std::string> serviceID(std::size_t service) const override {
        auto entry = find(service);
        if (!entry) return std::nullopt;
        auto id = entry->get(kServiceID);
        return id ? id->asString() : std::nullopt;
    }

    bool hasProxies(std::size_t service) const override {
        auto entry = find(service);
        return entry && entry->contains(kProxies);
    }

    std::optional<plist::Value> proxiesConfiguration(std::size_t service) const override {
        auto view = proxiesConfigurationView(service);
        return view ? std::optional<plist::Value>(view->copy()) : std::nullopt;
    }

    std::optional<plist::View> proxiesConfigurationView(std::size_t service) const override {
        auto entry = find(service);
        if (!entry) return std::nullopt;
        auto proxies = entry->get(kProxies);
        return proxies ? proxies->get(kConfiguration) : std::nullopt;
    }

    bool setProxiesConfiguration(std::size_t service, plist::Value configuration) override {
        auto entry = find(service);
        if (!entry) return false;
        auto proxies = entry->get(kProxies);
        if (!proxies) return false;
        proxies->set(kConfiguration, std::move(configuration));
        store_.edited[service] = true;
        changed_ = true;
        return true;
    }

    bool commit() override {
        if (!lock_) return false;
        try {
            std::string bytes = written();
            // An administrator's owner and mode for the store stay; a new store is root's 0644.
            fs::writeFileAtomic(paths_.store, bytes, 0644, fs::Existing::KeepOwnerAndMode);
            bytes_ = std::move(bytes);
        } catch (const std::exception&) {
            return false;
        }
        // The spans were of the bytes before.
        store_.xml = false;
        changed_ = false;
        return true;
    }

    bool apply() override {
        try {
            // The stored settings: this session's own view unless it holds uncommitted changes.
            // The configurations are moved, not copied, out of the view; it is what the stored
            // bytes held, so it is read from them again when next needed.
            std::optional<Store> stored;
            if (changed_) {
                stored = loadStore(paths_.store);
            } else {
                current();
                dismantled_ = true;
            }
            Store& source = stored ? *stored : store_;
            plist::Value list = plist::Value::array();
            for (const auto& service : source.services) {
                auto proxies = service.get(kProxies);
                if (!serviceEnabled(service) || !proxies) continue;
                plist::Value running = plist::Value::dictionary();
                for (const char* key : {kServiceID, kName})
                    if (auto value = service.get(key)) running.set(key, value->copy());
                if (auto configuration = proxies->take(kConfiguration))
                    running.set(kConfiguration, std::move(*configuration));
                list.append(std::move(running));
            }
            std::vector<RunningEntry> entries;
            entries.push_back({kServices, std::move(list)});
            entries.push_back({"AppliedBy", plist::Value::string(name_)});
            updateRunningState(paths_.running, std::move(entries));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    // Nothing is read until the session is used again, so that one about to be released costs
    // nothing here.
    void synchronize() override { stale_ = true; }

  private:
    // The session's view, reloaded first when a synchronise asked for it. When the store went
    // bad under us, the last good stored view is kept rather than none.
    const Store& current() const {
        if (!stale_ && !dismantled_) return store_;
        bool fresh = false;  // store_ holds what the store file holds now
        if (stale_) {
            try {
                auto bytes = readStore(paths_.store);
                if (changed_ || dismantled_ || bytes != bytes_) adopt(std::move(bytes));
                fresh = true;
            } catch (const std::exception&) {
                // The last good stored view, below.
            }
        }
        // Parsed before, so it parses again.
        if (!fresh && (changed_ || dismantled_)) store_ = parseStore(bytes_);
        changed_ = stale_ = dismantled_ = false;
        return store_;
    }

    // The store that `bytes` hold becomes the session's view, and they its stored bytes; when
    // they do not parse, both stay as they were.
    void adopt(std::optional<std::string> bytes) const {
        Store store = parseStore(bytes);
        store_ = std::move(store);
        bytes_ = std::move(bytes);
    }

    // The bytes to store: those read, with just the edited configurations written anew, when
    // everything else is still as they hold it; otherwise the whole tree.
    std::string written() const {
        const Store& store = current();
        if (!bytes_ || !store.xml) return plist::toXml(store.root);
        std::vector<plist::Replacement> replacements;
        for (std::size_t i = 0; i < store.services.size(); ++i) {
            if (!store.edited[i]) continue;
            auto configuration = proxiesConfigurationView(i);
            if (!store.configurations[i] || !configuration) return plist::toXml(store.root);
            replacements.push_back({*store.configurations[i], *configuration, kConfigurationDepth});
        }
        return plist::replaceSpans(*bytes_, replacements);
    }

    std::optional<plist::Ref> find(std::size_t service) const {
        const Store& store = current();
        if (service >= store.services.size()) return std::nullopt;
        return store.services[service];
    }

    StorePaths paths_;
    std::string name_;
    // The stored bytes that store_ was read from or committed as; none for no store file.
    mutable std::optional<std::string> bytes_;
    mutable Store store_;
    mutable bool changed_ = false;     // store_ holds changes not committed
    mutable bool stale_ = false;       // a synchronise is owed
    mutable bool dismantled_ = false;  // store_ was taken apart; bytes_ still hold it
    UniqueFd lock_;
};

}  // namespace

void updateRunningState(const std::filesystem::path& file, std::vector<RunningEntry> entries) {
    // Writers run on several threads (the helper's queues) and each rewrites the whole file from
    // what it read: the directory's lock keeps one from dropping another's keys.
    fs::createDirectories(file.parent_path(), 0755);
    UniqueFd directory(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        throw std::system_error(errno, std::generic_category(),
                                "open " + file.parent_path().string());
    while (::flock(directory.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(),
                                    "lock " + file.parent_path().string());
    std::vector<plist::RootChange> changes;
    changes.reserve(entries.size());
    for (const auto& entry : entries)
        changes.push_back({entry.key, entry.value ? &*entry.value : nullptr});
    std::string before, bytes;
    try {
        before = fs::readFile(file, storeSizeLimit);
        // The other writers' values are checked but not built.
        bytes = plist::replaceRootEntries(before, changes);
    } catch (const std::exception&) {
        // Missing or unreadable: written afresh.
        before.clear();
        bytes = plist::replaceRootEntries(plist::toXml(plist::Value::dictionary()), changes);
    }
    // A file that already says this, as its writer leaves it, is left as it is.
    struct stat st {};
    if (bytes == before && ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 07777) == 0644 && st.st_uid == ::geteuid() && st.st_nlink == 1)
        return;
    fs::writeFileAtomic(file, bytes, 0644, fs::Existing::Replace, fs::Durability::AtomicOnly);
}

FileNetworkPreferences::FileNetworkPreferences(StorePaths paths) : paths_(std::move(paths)) {}

std::unique_ptr<Session> FileNetworkPreferences::open(std::string_view name) {
    try {
        auto bytes = readStore(paths_.store);
        Store store = parseStore(bytes);
        return std::make_unique<FileSession>(paths_, std::string(name), std::move(bytes),
                                             std::move(store));
    } catch (const std::exception&) {
        return nullptr;
    }
}

namespace {

// The newest temporary of the missing store that holds a whole store as commit writes one (its
// list of services included, which no journal or half-written file has), put in its place.
std::optional<std::filesystem::path> adoptLostStore(const std::filesystem::path& store) {
    if (fs::exists(store)) return std::nullopt;
    for (const auto& temporary : fs::staleTemporaries(store)) {
        try {
            const std::string bytes = fs::readFile(temporary, storeSizeLimit);
            const plist::Value root = plist::parse(bytes);
            const auto services = root.isDictionary() ? root.get(kServices) : std::nullopt;
            if (!services || !services->isArray()) continue;
            parseStore(bytes);
        } catch (const std::exception&) {
            continue;  // cut short: removed with the others
        }
        // Its bytes were read from the cache; they must be on the disk before it has the name.
        UniqueFd fd(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!fd || ::fsync(fd.get()) != 0)
            throw std::system_error(errno, std::generic_category(), "fsync " + temporary.string());
        fs::renameDurably(temporary, store);
        return temporary;
    }
    return std::nullopt;
}

}  // namespace

InterruptedWrites FileNetworkPreferences::removeInterruptedWrites() {
    InterruptedWrites done;
    try {
        // Under the lock, so that no writer that keeps to it is between creating and renaming.
        UniqueFd lock = takeLock(paths_.lock, false);
        if (!lock) return done;
        try {
            if (auto temporary = adoptLostStore(paths_.store))
                done.store = InterruptedWrites::Adopted{paths_.store, *temporary};
        } catch (const std::exception&) {
            // Its temporaries stay for the next start: they may be all that is left of it.
            return done;
        }
        // Each file replaced through temporaries: the store, the lock file itself (replaced
        // before it is locked, by sessions that are not running yet) and the running state
        // (written by apply and by the helper, neither of which runs yet).
        for (const auto* file : {&paths_.store, &paths_.lock, &paths_.running}) {
            try {
                fs::removeStaleTemporaries(*file);
            } catch (const std::exception&) {
                // Left for the next start.
            }
        }
    } catch (const std::exception&) {
        // Left for the next start.
    }
    return done;
}

}  // namespace platform::netprefs
