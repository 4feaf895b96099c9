#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/codesign/code_signing.h"
#include "platform/codesign/requirement.h"
#include "platform/login/console_user.h"

// Decides whether a process may use the helper: the product's own signed client, run by the
// user at the console. Holds no verdicts: every decision is made against the current state.
// What it reuses is only what the system says has not changed: the requirement read from the
// file, until the kernel reports a change to the file (then the next decision reads it afresh),
// and, in the code-signing layer, the verification of an executable that is unchanged.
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
    struct RequirementCache;

    // The requirement the file holds now; none when the file is not acceptable.
    std::optional<platform::codesign::Requirement> currentRequirement() const;
    // Reads and compiles the file; throws when it cannot be read or does not compile.
    std::optional<platform::codesign::Requirement> readRequirement() const;

    std::shared_ptr<const platform::ConsoleUser> console_;
    std::filesystem::path requirementFile_;
    std::shared_ptr<const platform::codesign::CodeSigning> codeSigning_;
    std::shared_ptr<RequirementCache> requirement_;
};
