#pragma once

#include <sys/types.h>

#include <cstdint>

// How the helper drives the system proxy. Implementations may block while another writer holds
// the system's preferences lock. Errors are exceptions; their what() can be shown to the user.
class ProxyPreferencesAccess {
  public:
    virtual ~ProxyPreferencesAccess() = default;

    // True when a recovery journal is on disk.
    virtual bool needsRecovery() const = 0;
    // Points the system proxy, and the desktop of `uid` (the user the change is for), at
    // 127.0.0.1:`port`.
    virtual void enable(std::int64_t port, uid_t uid) = 0;
    // Puts back what enable() replaced; succeeds when there is nothing to restore.
    virtual void restore() = 0;
};
