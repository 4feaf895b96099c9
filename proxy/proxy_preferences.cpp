#include "proxy/proxy_preferences.h"

#include <stdexcept>

#include "platform/fs/files.h"

ProxyPreferences::ProxyPreferences(std::filesystem::path directory)
    : keys_{"HTTPEnable",  "HTTPProxy",  "HTTPPort",  "HTTPSEnable", "HTTPSProxy",
            "HTTPSPort",   "SOCKSEnable", "SOCKSProxy", "SOCKSPort"},
      journal_(std::move(directory) / "proxy-recovery.plist") {}

bool ProxyPreferences::needsRecovery() const { return platform::fs::exists(journal_); }

// Scaffolding until the store lands.
void ProxyPreferences::enable(std::int64_t) { throw std::logic_error("enable not built yet"); }
void ProxyPreferences::restore() { throw std::logic_error("restore not built yet"); }
