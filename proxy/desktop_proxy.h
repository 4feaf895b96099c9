#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/client_error.h"
#include "platform/desktop/desktop_settings.h"
#include "proxy/desktop_journal.h"
#include "proxy/recovery_events.h"

// A desktop step that failed: the fixed message for the user, with the desktop's own reason (short
// English) and the targets it concerned for the administrator.
class DesktopStepError : public ClientError {
  public:
    DesktopStepError(std::string message, std::string reason, std::vector<std::string> targets)
        : ClientError(std::move(message)),
          reason_(std::move(reason)),
          targets_(std::move(targets)) {}
    const std::string& reason() const noexcept { return reason_; }
    const std::vector<std::string>& targets() const noexcept { return targets_; }

  private:
    std::string reason_;
    std::vector<std::string> targets_;
};

// The desktop proxy settings (GNOME and KDE) of the users who enabled, pointed at the local proxy
// with the system's and put back exactly. Journals before its first write; restores only what
// still points at us; publishes each target's state under RunningState::desktopKey.
//
// Journals: one per user, `desktop-recovery-<uid>.plist` in the directory of `legacyJournal`
// (format: DesktopJournal). The single journal `legacyJournal` that earlier builds kept (it names
// its user) is taken over under its user's name; while that user already has a journal it stays
// where it is, and is taken over once that one is restored, so nothing it holds is lost.
//
// Calls for different users may run at once; callers serialise the calls for one user, and
// owed() and the whole-machine restore() with everything else.
class DesktopProxy {
  public:
    // `userRuntime`/<uid>/bus is where a user's session bus appears. `events` (may be null) hears
    // of journals set aside.
    DesktopProxy(std::shared_ptr<platform::desktop::DesktopSettings> settings,
                 std::filesystem::path legacyJournal, std::filesystem::path runningFile,
                 std::filesystem::path userRuntime = "/run/user",
                 std::shared_ptr<RecoveryEvents> events = nullptr);

    // What a step did: the targets changed or put back (empty when the desktop was skipped or
    // nothing was owed), and why targets were skipped or a journal dropped.
    struct Outcome {
        std::vector<std::string> targets;
        std::string reason;
        // restore(uid) only: the journal was dropped without restoring (the account is gone).
        bool dropped = false;
    };

    // Whether any user's desktop restore is owed (the earlier single journal included).
    bool needsRecovery() const;
    // The users whose restore is owed, after taking over the earlier single journal when it can
    // be. Throws the file system's error.
    std::vector<uid_t> owed();
    std::filesystem::path journalFor(uid_t uid) const;
    // Whether the session bus of `uid` is there now.
    bool busPresent(uid_t uid) const;

    // Points the available targets of `uid` at 127.0.0.1:`port`. Without a session bus, or for a
    // user without an account, the desktop is skipped. Every value read is checked to be one
    // that can be written back before it is journaled: otherwise nothing is written or journaled.
    // An existing journal of the user is kept (it holds the values from before the first
    // enable); one that cannot be trusted or read is set aside and a new one written. Throws
    // DesktopStepError "系统代理设置失败" when the desktop cannot be read or written (after a
    // failed write the journal stays: a restore is owed), or the journal's platform error.
    Outcome enable(uid_t uid, std::int64_t port);

    // Puts back what the user's journal holds where the settings still point at us, then removes
    // the journal; when the user's bus is gone, through a private bus. Nothing to do without a
    // journal. For a user without an account the journal is dropped (Outcome::dropped). Throws
    // DesktopStepError "无法恢复系统代理" and keeps the journal when the desktop cannot be
    // written; a journal that cannot be read gives its read error, and is set aside first
    // (ClientError "代理恢复记录损坏") when it is not root's own or not a journal.
    Outcome restore(uid_t uid);
    // Every restore owed, one user after another; the first failure is thrown once all were
    // tried.
    void restore();

    // Removes what interrupted writes of the journals left (temporary files). Call only while no
    // journal can be being written.
    void removeInterruptedWrites() const;

  private:
    // Takes the earlier single journal over when it is `uid`'s (anyone's with none).
    bool adoptLegacy(std::optional<uid_t> uid = std::nullopt);
    // The users with a journal of their own, ascending.
    std::vector<uid_t> journalUsers() const;
    void publish(uid_t uid, const std::vector<std::pair<std::string, std::string>>& states,
                 const std::string& reason) const;

    std::shared_ptr<platform::desktop::DesktopSettings> settings_;
    std::filesystem::path directory_;
    DesktopJournal legacy_;
    std::filesystem::path runningFile_;
    std::filesystem::path userRuntime_;
    std::shared_ptr<RecoveryEvents> events_;
};

// The restore rules, on their own so that they can be checked without any desktop: the changes
// that put `record` back over `now`, where `now` still points at us. Empty when nothing is ours.
std::vector<platform::desktop::Change> restoreChanges(const DesktopRecord& record,
                                                      const platform::desktop::Snapshot& now);
