#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The console user's desktop proxy settings, as seen and changed from the user's own session.
//
// Targets and their keys:
//   "gnome": the dconf keys under /system/proxy/ ("mode", "http/host", "http/port", ...); a value
//            is the dconf value's typed text (GVariant text with type annotations where needed).
//   "kde":   the keys of [Proxy Settings] in ~/.config/kioslaverc; a value is the exact text after
//            the '=' of the key's line, escapes and surrounding blanks included.
// A key without a user value is none ("absent").
namespace platform::desktop {

inline constexpr const char* gnomeTarget = "gnome";
inline constexpr const char* kdeTarget = "kde";

// The keys we manage, in the order they are shown.
inline constexpr const char* gnomeKeys[] = {"mode",       "http/host",  "http/port", "https/host",
                                            "https/port", "socks/host", "socks/port"};
inline constexpr const char* gnomePath = "/system/proxy/";
inline constexpr const char* kdeKeys[] = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy"};
inline constexpr const char* kdeGroup = "Proxy Settings";

using Values = std::map<std::string, std::optional<std::string>>;

// One target as the user's session has it.
struct TargetState {
    std::string target;
    // The target exists for this user (schema installed; KDE configuration or tools present).
    bool available = false;
    // Why it is not available, in short English.
    std::string reason;
    Values values;
    // Keys an administrator locked (dconf locks, KDE immutable markers).
    std::set<std::string> locked;
    // KDE only: whether the file and its [Proxy Settings] group existed.
    bool filePresent = false;
    bool groupPresent = false;

    bool operator==(const TargetState&) const = default;
};

struct Snapshot {
    // The user's session bus answered.
    bool bus = false;
    std::vector<TargetState> targets;

    const TargetState* find(const std::string& target) const {
        for (const auto& t : targets)
            if (t.target == target) return &t;
        return nullptr;
    }
};

// Values to store in one target: a value is written, none resets the key (removes the user
// value). KDE: dropEmptyGroup / dropEmptyFile remove the group or the whole file when nothing is
// left in them afterwards, so that what we added can go again without a trace.
struct Change {
    std::string target;
    Values values;
    bool dropEmptyGroup = false;
    bool dropEmptyFile = false;
    // Check values against the GSettings schema (our own values; restored ones go back as they
    // were, whatever their type).
    bool checkSchema = false;

    bool operator==(const Change&) const = default;
};

// A failure of the desktop work itself (agent not startable, timed out, refused a write, wrote
// something that did not read back). The message is short English.
class DesktopError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The user has no desktop to reach: no account (so no home) is known for the user ID.
class NoDesktopError : public DesktopError {
  public:
    using DesktopError::DesktopError;
};

// Whether `value` can be written back to `key` of `target` as it is: a managed key, and a value
// (or none) that the agent's writer accepts without looking at the desktop (size, no line
// breaks or control characters). The agent applies it to every value before it writes; the
// daemon applies it to every value it reads before journaling, so that no journal holds what
// could never be put back.
bool restorable(std::string_view target, std::string_view key,
                const std::optional<std::string>& value);

// Which bus a session uses: the user's own session bus, or a private one started for the
// session's life (when the user's is gone and settings must still be put back).
enum class Bus { user, privateBus };

// One conversation with the user's session. Every write is checked before anything is stored
// (types, locks, immutable markers) and read back afterwards; KDE writes replace the file
// atomically and tell running KDE applications to reread it.
class Session {
  public:
    virtual ~Session() = default;
    virtual Snapshot read() = 0;
    // All changes are checked first; none is stored when any check fails. Throws DesktopError.
    virtual void write(const std::vector<Change>& changes) = 0;
};

class DesktopSettings {
  public:
    virtual ~DesktopSettings() = default;
    // Throws NoDesktopError for a user without an account, DesktopError when the session cannot
    // be had otherwise (agent or private bus not startable).
    virtual std::unique_ptr<Session> open(uid_t uid, Bus bus) = 0;
};

}  // namespace platform::desktop
