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
#include "proxy/effective_user.h"
#include "proxy/proxy_preferences_access.h"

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
// The first call of any operation first removes the temporary files that atomic writes of the
// journal and of the store left when a crash cut them short, before any recovery.
class ProxyPreferences final : public ProxyPreferencesAccess {
  public:
    // The journal's file name inside the directory given.
    static constexpr const char* journalName = "proxy-recovery.plist";

    // The machine's network preferences, the process's effective user.
    explicit ProxyPreferences(std::filesystem::path directory);
    ProxyPreferences(std::filesystem::path directory,
                     std::shared_ptr<platform::netprefs::NetworkPreferences> network,
                     std::shared_ptr<const EffectiveUser> user);

    bool needsRecovery() const override;
    void enable(std::int64_t port) override;
    void restore() override;

  private:
    void removeInterruptedWrites() const;
    std::unique_ptr<platform::netprefs::Session> preferences() const;
    void writeJournal(const platform::plist::Value& snapshot) const;
    std::optional<platform::plist::Value> readJournal() const;

    std::vector<std::string> keys_;
    std::filesystem::path journal_;
    std::shared_ptr<platform::netprefs::NetworkPreferences> network_;
    std::shared_ptr<const EffectiveUser> user_;
    mutable std::once_flag tidied_;
};
