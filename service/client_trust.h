#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/codesign/code_signing.h"
#include "platform/codesign/requirement.h"
#include "platform/fs/file_watch.h"
#include "platform/login/console_user.h"

// Decides whether a process may use the helper: the product's own signed client, run by the
// user at the console. Holds no verdicts: every decision is made against the current state.
// What it reuses is only what the system says has not changed: the requirement read from the
// file, until the kernel reports a change to the file (then the next decision reads it afresh),
// the process a client is (see Client), and, in the code-signing layer, the verification of an
// executable that is unchanged.
class ClientTrust {
  public:
    // A process that asks, as the helper keeps it for a connection or for the owner of the
    // proxy session: its IDs as the kernel reported them and, from its first decision that
    // reaches its code on, the process itself. Later decisions judge that same process by what
    // it runs at the time, so once it has exited it is refused, even when another process has
    // its pid by then. Safe to use from several threads.
    class Client {
      public:
        Client(pid_t pid, uid_t uid) : pid_(pid), uid_(uid) {}
        pid_t pid() const { return pid_; }
        uid_t uid() const { return uid_; }
        // Why its last decision refused it, in English for the log; empty when it was not.
        std::string refusal();

      private:
        friend class ClientTrust;
        const pid_t pid_;
        const uid_t uid_;
        std::mutex mutex_;
        bool held_ = false;  // its code was looked up, whether or not that found any
        std::unique_ptr<platform::codesign::GuestCode> code_;
        std::string refusal_;
    };

    // What the requirement file is, as its last read found it.
    struct RequirementState {
        std::filesystem::path file;
        // Empty while the requirement is in place; otherwise "missing", "unreadable",
        // "unsafe-owner", "unsafe-mode" or "unparseable".
        std::string reason;
        std::string detail;  // English: the call, the path, the errno text or what is wrong
        int error = 0;       // errno, when a call failed
        bool operator==(const RequirementState&) const = default;
    };
    // Told the state after every read of the requirement file: at the first decision (or
    // checkRequirement()), after the kernel reported a change, and at each decision while the
    // file could not be read or compiled, or while the observer answered false (it could not
    // tell the state yet). Called under the trust's lock, on whichever thread decides: quick,
    // and never calling back into the trust.
    using RequirementObserver = std::function<bool(const RequirementState&)>;

    static constexpr uid_t lowestClientUID = 501;      // below it, root included: never trusted
    static constexpr uid_t requiredFileOwner = 0;      // the requirement file belongs to root
    static constexpr mode_t forbiddenFileBits = 0022;  // group-write and other-write

    // The real machine: logind, the installed requirement file, code signing through /proc.
    ClientTrust();
    ClientTrust(std::shared_ptr<const platform::ConsoleUser> console,
                std::filesystem::path requirementFile);
    // The requirement file's watch shares `watches` when given (the console user's, say), so
    // that one system call tells a decision whether either file changed.
    ClientTrust(std::shared_ptr<const platform::ConsoleUser> console,
                std::filesystem::path requirementFile,
                std::shared_ptr<const platform::codesign::CodeSigning> codeSigning,
                std::shared_ptr<platform::fs::FileWatchGroup> watches = nullptr);

    // True only for a process run by the console user (at least `lowestClientUID`) whose code
    // is validly signed and meets the requirement in the file, which must be owned by root,
    // not writable by group or others, and non-empty UTF-8. Never throws; every problem
    // answers false. Safe to call from several threads.
    bool trusted(pid_t pid, uid_t uid) const noexcept;
    // The same for a client held across decisions.
    bool trusted(Client& client) const noexcept;
    // The same decision, but none (nothing decided) where making it would mean reading the
    // client's executable to verify its signature: for callers that must not wait for a hash.
    std::optional<bool> trustedWithoutVerifying(Client& client) const noexcept;

    // The console user's ID; 0 when nobody is logged in.
    uid_t consoleUID() const;

    // Set before the trust is used from several threads; shared by copies.
    void observeRequirement(RequirementObserver observer);
    // Reads the requirement as a decision would (only when it may have changed), so that its
    // observer hears of it now. Never throws.
    void checkRequirement() const noexcept;
    const std::filesystem::path& requirementFile() const noexcept { return requirementFile_; }

  private:
    struct RequirementCache;

    explicit ClientTrust(std::shared_ptr<platform::fs::FileWatchGroup> watches);

    std::optional<bool> decide(Client& client, bool mayVerify) const noexcept;
    // The requirement the file holds now; none when the file is not acceptable.
    std::shared_ptr<const platform::codesign::Requirement> currentRequirement() const;
    // Reads and compiles the file; none, with `state` saying why, when it is not acceptable.
    std::shared_ptr<const platform::codesign::Requirement> readRequirement(
        RequirementState& state) const;

    std::shared_ptr<const platform::ConsoleUser> console_;
    std::filesystem::path requirementFile_;
    std::shared_ptr<const platform::codesign::CodeSigning> codeSigning_;
    std::shared_ptr<RequirementCache> requirement_;
};
