#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/desktop/desktop_settings.h"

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

class DesktopJournal {
  public:
    explicit DesktopJournal(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& path() const { return file_; }
    bool exists() const;
    // Durable once it returns. Throws the file system's or the serialiser's error.
    void write(const DesktopRecord& record) const;
    // None when there is no file. Throws the read or parse error, or ClientError "代理恢复记录损坏"
    // for a property list of another shape.
    std::optional<DesktopRecord> read() const;
    void remove() const;

  private:
    std::filesystem::path file_;
};
