#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/desktop/desktop_settings.h"
#include "proxy/desktop_journal.h"

// The console user's desktop proxy settings (GNOME and KDE), pointed at the local proxy with the
// system's and put back exactly. Journals before its first write; restores only what still
// points at us; publishes each target's state under RunningState::desktopKey.
class DesktopProxy {
  public:
    DesktopProxy(std::shared_ptr<platform::desktop::DesktopSettings> settings,
                 std::filesystem::path journal, std::filesystem::path runningFile);

    bool needsRecovery() const { return journal_.exists(); }

    // Points the user's available targets at 127.0.0.1:`port`. Without a session bus, or for a
    // user without an account, the desktop is skipped. An existing journal is kept (it holds the
    // values from before the first enable). Throws ClientError "系统代理设置失败" when the desktop
    // cannot be read or written, or the journal's platform error.
    void enable(uid_t uid, std::int64_t port);

    // Puts back what the journal holds where the settings still point at us, then removes the
    // journal; when the user's bus is gone, through a private bus. Nothing to do without a
    // journal. Throws ClientError "无法恢复系统代理" and keeps the journal when the desktop cannot
    // be written; a damaged journal gives its read error.
    void restore();

  private:
    void publish(uid_t uid, const std::vector<std::pair<std::string, std::string>>& states,
                 const std::string& reason) const;

    std::shared_ptr<platform::desktop::DesktopSettings> settings_;
    DesktopJournal journal_;
    std::filesystem::path runningFile_;
};

// The restore rules, on their own so that they can be checked without any desktop: the changes
// that put `record` back over `now`, where `now` still points at us. Empty when nothing is ours.
std::vector<platform::desktop::Change> restoreChanges(const DesktopRecord& record,
                                                      const platform::desktop::Snapshot& now);
