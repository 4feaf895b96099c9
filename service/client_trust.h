#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "platform/login/console_user.h"

// Decides whether a process may use the helper: the product's own signed client, run by the
// user at the console. Holds no verdicts; every decision reads the requirement file afresh.
class ClientTrust {
public:
    // The real machine: logind, the installed requirement file, the system's code signing.
    ClientTrust();
    ClientTrust(std::shared_ptr<const platform::ConsoleUser> console,
                std::filesystem::path requirementFile);

    // Never throws; every problem answers false.
    bool trusted(pid_t pid, uid_t uid) const noexcept;
    uid_t consoleUID() const;

private:
    std::shared_ptr<const platform::ConsoleUser> console_;
    std::filesystem::path requirementFile_;
};
