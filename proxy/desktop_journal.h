#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/desktop/desktop_settings.h"
#include "proxy/recovery_events.h"

// What the desktop held before enable pointed it at us, for one user: kept durably in the state
// directory before the first desktop write and removed once the desktop is restored.
//
// File: binary property list, 0600 in a 0700 directory, replaced atomically:
//   <dict>
//     <key>UID</key> integer: the console user whose settings these are
//     <key>Targets</key> array, one dictionary per target changed:
//       <dict>
//         <key>Target</key> "gnome" or "kde"
//         <key>Keys</key> dictionary, one entry per managed key:
//           <key>mode</key><dict><key>Value</key><string>'none'</string></dict>
//           <key>http/host</key><dict><key>Absent</key><true/></dict>   (no user value)
//         <key>FilePresent</key>, <key>GroupPresent</key> booleans (KDE: whether kioslaverc and
//           its [Proxy Settings] group existed)
//       </dict>
//   </dict>
struct DesktopRecord {
    struct Target {
        std::string target;
        platform::desktop::Values values;
        bool filePresent = false;
        bool groupPresent = false;
        bool operator==(const Target&) const = default;
    };
    uid_t uid = 0;
    std::vector<Target> targets;
    bool operator==(const DesktopRecord&) const = default;
};

// Written, read, set aside and removed as JournalFile does, which `events` (may be null) hears of.
class DesktopJournal {
  public:
    explicit DesktopJournal(std::filesystem::path file, RecoveryEvents* events = nullptr)
        : file_(std::move(file)), events_(events) {}

    const std::filesystem::path& path() const { return file_; }
    bool exists() const;
    // Durable once it returns, and read back. Throws the file system's or the serialiser's
    // error, or ClientError "代理恢复记录损坏".
    void write(const DesktopRecord& record) const;
    // None when there is no file. Throws the read error; one that is not root's own, no property
    // list, or one of another shape is set aside first and thrown as ClientError
    // "代理恢复记录损坏".
    std::optional<DesktopRecord> read() const;
    // Durable.
    void remove() const;

  private:
    std::filesystem::path file_;
    RecoveryEvents* events_;
};
