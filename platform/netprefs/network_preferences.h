#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netprefs/plist.h"

// The machine's network preferences: an ordered list of network services, each with an enabled
// flag, an optional identifier and an optional Proxies protocol with its configuration.
//
// Store file (XML property list, so an administrator can read and edit it):
//
//   <dict>
//     <key>Services</key>             array, in the system's order; absent = no services
//     <array>
//       <dict>
//         <key>ServiceID</key>        string, optional: the service's identifier
//         <key>Name</key>             string, optional: shown to people only
//         <key>Enabled</key>          boolean, optional; absent = enabled
//         <key>Proxies</key>          dictionary, optional; absent = no Proxies protocol
//         <dict>
//           <key>Configuration</key>  any property-list value, optional; absent = the protocol
//                                     has no configuration
//         </dict>
//       </dict>
//     </array>
//   </dict>
//
// Other keys, at any level, are kept as they are when the store is written back.
//
// A missing store file means no services. An empty, unreadable or malformed one (not a property
// list, a root that is not a dictionary, "Services" not an array, a service that is not a
// dictionary, or one of the keys above with a value of another type) makes opening fail: the
// helper must not take a damaged store for an empty one and write over it.
//
// Running state (written by apply, XML property list, replaced atomically):
//
//   <dict><key>Services</key><array>   one entry per enabled service with a Proxies protocol
//     <dict> ServiceID (when the service has one), Name (likewise), Configuration (when the
//            protocol has one, as committed) </dict>
//   </array>
//   <key>AppliedBy</key> the name of the session that applied </dict>
//
// Other top-level keys of the running state belong to other writers and are kept.
//
// Locking: flock(LOCK_EX) on a lock file beside the store, waiting while another process holds it.
// The lock file is the locking user's (root's) with mode 0600, so that no other user can open it
// and hold the lock. One of another owner or mode, a link, or anything else found at its path is
// replaced by a fresh file, never followed or repaired in place: a descriptor someone opened
// while it was readable would still lock the old file.
namespace platform::netprefs {

struct StorePaths {
    std::filesystem::path store = "/etc/marrowlink/network-services.plist";
    std::filesystem::path lock = "/etc/marrowlink/network-services.lock";
    std::filesystem::path running = "/run/marrowlink/proxies.plist";
};

// Largest store file that is read; a larger one fails like a malformed one.
inline constexpr std::size_t storeSizeLimit = 4 << 20;

// One top-level key of the running state and its new value; none removes the key.
struct RunningEntry {
    std::string_view key;
    std::optional<plist::Value> value;
};

// Replaces the given top-level keys of the running-state file and keeps every other, so that
// its writers (apply, and the helper's own keys) never drop each other's. The file is replaced
// atomically, 0644, without waiting for the disk (it describes this boot only); its directory
// is made 0755 when missing. Writers, of this process or another, take turns on an flock(2) of
// that directory. A file that cannot be read as a dictionary is started afresh.
// Throws std::system_error or plist::Error when it cannot be written.
void updateRunningState(const std::filesystem::path& file, std::vector<RunningEntry> entries);

// One session: a private view of the services. Changes stay in the session until commit stores
// them and apply makes the stored ones effective. Services are named by their position in the
// session's list, 0 to serviceCount() - 1; a position outside the list reads as nothing and
// cannot be changed.
class Session {
  public:
    virtual ~Session() = default;

    // Takes the exclusive preferences lock, waiting while another session (of any process) holds
    // it, then reloads the stored services so that what is read under the lock is current.
    // Uncommitted changes made before locking are dropped. False on failure.
    virtual bool lock() = 0;
    // Releases the lock if held.
    virtual void unlock() = 0;

    // Whether there is a store file at all (as last read): a missing one reads as no services,
    // which is no reason to drop what a journal holds for them.
    virtual bool stored() const = 0;
    virtual std::size_t serviceCount() const = 0;
    virtual bool enabled(std::size_t service) const = 0;
    virtual std::optional<std::string> serviceID(std::size_t service) const = 0;
    virtual bool hasProxies(std::size_t service) const = 0;
    // The Proxies protocol's configuration, of whatever property-list type it is.
    virtual std::optional<plist::Value> proxiesConfiguration(std::size_t service) const = 0;
    // The same without a copy, borrowed from the session: valid until the session next changes,
    // locks, synchronises or ends.
    virtual std::optional<plist::View> proxiesConfigurationView(std::size_t service) const = 0;
    // Replaces the whole configuration within the session. False when the service has no
    // Proxies protocol.
    virtual bool setProxiesConfiguration(std::size_t service, plist::Value configuration) = 0;

    // Stores the session's services, replacing the store file atomically and durably. Only
    // while the lock is held; false otherwise or on failure.
    virtual bool commit() = 0;
    // Publishes the stored proxy settings of the enabled services as the running state.
    virtual bool apply() = 0;
    // Drops uncommitted changes and reloads the stored services.
    virtual void synchronize() = 0;
};

// What removeInterruptedWrites did beyond removing temporaries.
struct InterruptedWrites {
    struct Adopted {
        std::filesystem::path file;       // was missing
        std::filesystem::path temporary;  // complete, and now named `file`
    };
    std::optional<Adopted> store;
};

class NetworkPreferences {
  public:
    virtual ~NetworkPreferences() = default;
    // A new session named `name` (the name shows in the running state), or null when the
    // preferences cannot be opened.
    virtual std::unique_ptr<Session> open(std::string_view name) = 0;
    // At start-up, before any session and before the running state is written: removes what
    // writes of the store, its lock file and the running state cut short by a crash left behind.
    // A store that is missing while a complete temporary of it is there lost only its name (the
    // temporary was fsynced before the rename, the directory's new entry never reached the disk):
    // the newest such temporary is put back under the store's name, durably, before the rest go.
    // Best effort; skipped while another process holds the lock.
    virtual InterruptedWrites removeInterruptedWrites() { return {}; }
};

// The store file, its lock file and the running state on disk.
class FileNetworkPreferences final : public NetworkPreferences {
  public:
    explicit FileNetworkPreferences(StorePaths paths = {});
    std::unique_ptr<Session> open(std::string_view name) override;
    InterruptedWrites removeInterruptedWrites() override;

  private:
    StorePaths paths_;
};

}  // namespace platform::netprefs
