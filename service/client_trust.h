#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "platform/codesign/code_signing.h"
#include "platform/login/console_user.h"

// Decides whether a process may use the helper: the product's own signed client, run by the
// user at the console. Holds no verdicts; every decision reads the requirement file afresh.
// Only the code-signing layer may reuse the verification of an executable that is unchanged.
class ClientTrust {
  public:
    static constexpr uid_t lowestClientUID = 501;      // below it, root included: never trusted
    static constexpr uid_t requiredFileOwner = 0;      // the requirement file belongs to root
    static constexpr mode_t forbiddenFileBits = 0022;  // group-write and other-write

    // The real machine: logind, the installed requirement file, code signing through /proc.
    ClientTrust();
    ClientTrust(std::shared_ptr<const platform::ConsoleUser> console,
                std::filesystem::path requirementFile);
    ClientTrust(std::shared_ptr<const platform::ConsoleUser> console,
                std::filesystem::path requirementFile,
                std::shared_ptr<const platform::codesign::CodeSigning> codeSigning);

    // True only for a process run by the console user (at least `lowestClientUID`) whose code
    // is validly signed and meets the requirement in the file, which must be owned by root,
    // not writable by group or others, and non-empty UTF-8. Never throws; every problem
    // answers false. Safe to call from several threads.
    bool trusted(pid_t pid, uid_t uid) const noexcept;

    // The console user's ID; 0 when nobody is logged in.
    uid_t consoleUID() const;

  private:
    std::shared_ptr<const platform::ConsoleUser> console_;
    std::filesystem::path requirementFile_;
    std::shared_ptr<const platform::codesign::CodeSigning> codeSigning_;
};
