#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// How the helper drives the system proxy. Implementations may block while another writer holds
// the system's preferences lock. Errors are exceptions; their what() can be shown to the user.
class ProxyPreferencesAccess {
  public:
    // The services a change touched, by identifier ("" for a service without one).
    using Services = std::vector<std::string>;

    virtual ~ProxyPreferencesAccess() = default;

    // True when a recovery journal is on disk.
    virtual bool needsRecovery() const = 0;
    // Points the system proxy at 127.0.0.1:`port` for `uid` (the user the change is for).
    virtual Services enable(std::int64_t port, uid_t uid) = 0;
    // Puts back what enable() replaced; succeeds, with no services, when there is nothing to
    // restore.
    virtual Services restore() = 0;
};
