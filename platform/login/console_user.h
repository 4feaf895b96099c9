#pragma once

#include <sys/types.h>

namespace platform {

// Who sits at the console. An interface so that trust decisions can be tested with a fake.
class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;
    // User ID of the active session on seat0; 0 when nobody is logged in or logind is absent.
    virtual uid_t uid() const = 0;
};

// Asks systemd-logind (through the files it keeps under /run/systemd/seats).
class LogindConsoleUser final : public ConsoleUser {
public:
    uid_t uid() const override;
};

}  // namespace platform
