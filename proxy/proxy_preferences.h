#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netprefs/network_preferences.h"
#include "platform/netprefs/plist.h"
#include "proxy/desktop_proxy.h"
#include "proxy/effective_user.h"
#include "proxy/proxy_preferences_access.h"
#include "proxy/recovery_events.h"

// The system proxy settings and the recovery journal of what enable() replaced.
//
// Journal: `directory`/proxy-recovery.plist, a binary property list, 0600 in a 0700 directory.
// Root dictionary: service identifier ("" for a service without one) -> dictionary of the
// managed keys that service had, each with its value and type exactly as found. Written before
// any setting changes; removed only once restored settings are committed and applied. While it
// exists the proxies may point at the local port.
//
// Every operation that gets past reading the journal opens its own preferences session, and
// every exit after a successful lock unlocks, synchronises and releases it. Requires the
// effective user to be root.
//
// Nothing the journal holds is given up before it is back: the journal goes only once every
// service it names has been written back (or is gone from a store that is there, or no longer
// points at us: someone else changed it since), committed and applied. A missing store with a
// journal present is a failure that keeps the journal (a crash may have lost the store's name;
// see the start-up below), never an empty store to restore into. A journal that is not root's
// own or cannot be read is set aside (JournalFile), told to `events`, and the restore fails
// once; nothing is restored from it, and enables work again.
//
// The first call of any operation first tidies what a crash left: a missing store whose last
// write lost only its name is put back from its complete temporary (told to `events`); then
// the temporary files of the journal and of the store are removed, before any recovery.
//
// With a desktop, enable also points the user's desktop proxy settings at the port once the
// store is applied (a desktop that fails puts the store back: nothing is left changed), and
// restore puts the store back first and on its own, then each user's desktop: the machine's
// settings never wait on a desktop.
class ProxyPreferences final : public ProxyPreferencesAccess {
  public:
    // The journal's file name inside the directory given.
    static constexpr const char* journalName = "proxy-recovery.plist";

    // The machine's network preferences and the process's effective user; no desktop.
    explicit ProxyPreferences(std::filesystem::path directory,
                              std::shared_ptr<RecoveryEvents> events = nullptr);
    // Without a desktop when `desktop` is null; untold when `events` is.
    ProxyPreferences(std::filesystem::path directory,
                     std::shared_ptr<platform::netprefs::NetworkPreferences> network,
                     std::shared_ptr<const EffectiveUser> user,
                     std::shared_ptr<DesktopProxy> desktop = nullptr,
                     std::shared_ptr<RecoveryEvents> events = nullptr);

    // The store's journal only; a desktop's journals are desktopNeedsRecovery().
    bool needsRecovery() const override;
    bool desktopNeedsRecovery() const;
    Services enable(std::int64_t port, uid_t uid) override;
    Services restore() override;

  private:
    void removeInterruptedWrites() const;
    Services enableStore(std::int64_t port);
    Services restoreStore();
    std::unique_ptr<platform::netprefs::Session> preferences() const;
    void writeJournal(const platform::plist::Value& snapshot) const;
    std::optional<platform::plist::Value> readJournal() const;

    std::vector<std::string> keys_;
    std::filesystem::path journal_;
    std::shared_ptr<platform::netprefs::NetworkPreferences> network_;
    std::shared_ptr<const EffectiveUser> user_;
    mutable std::once_flag tidied_;
    std::shared_ptr<DesktopProxy> desktop_;
    std::shared_ptr<RecoveryEvents> events_;
};
