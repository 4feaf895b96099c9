#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the daemon did, told to the system journal: one event per enable, restore, refusal and
// failure, each with a stable MESSAGE_ID and fields an administrator can filter on
// (`journalctl -u marrowlink-network-helper MESSAGE_ID=... CLIENT_UID=1000`).
namespace platform::log {

// syslog(3) levels, as the journal's PRIORITY field takes them.
enum class Priority { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// A journal field: an upper-case name (A-Z, 0-9, '_', not starting with '_') and its text.
struct Field {
    std::string name;
    std::string value;
};

struct Event {
    // 32 lower-case hex digits (one of `ids` below), or empty for an event without one.
    std::string_view messageId;
    Priority priority = Priority::info;
    // One line for a person; the fields carry the same facts for filtering.
    std::string message;
    std::vector<Field> fields;
};

// Where events go. Implementations never throw and never block for long: a log that cannot be
// written drops the event, and the daemon goes on.
class Log {
  public:
    virtual ~Log() = default;
    virtual void write(const Event& event) noexcept = 0;
};

// A stable MESSAGE_ID per kind of event (the catalog, packaging/, explains those an administrator
// must act on).
namespace ids {
inline constexpr std::string_view started = "8e3b0e88bd374d9d8d20629fbd409f4d";
inline constexpr std::string_view enabled = "b4319d7b4d1b4b7f98664b08b448050f";
inline constexpr std::string_view restored = "9d2c4c01490d4edcb38b6cd06fd7c656";
inline constexpr std::string_view refused = "f69c7cfd411d45efba16e569134bd0df";
inline constexpr std::string_view failed = "6dceecaa58d6450bad85776ae2f5018f";
inline constexpr std::string_view restoreOwed = "c7bf900f06dc416e8c3f6edf0a5df4c5";
inline constexpr std::string_view desktopEnabled = "67607b26b497471db50818eb145d46bf";
inline constexpr std::string_view desktopRestored = "b0ad6e72328642619bb628b1e85871de";
inline constexpr std::string_view desktopFailed = "1f950492491440e2b09415b5cc741ba5";
inline constexpr std::string_view desktopDropped = "23b7fb9e46a6404fa30dfc0e1a07057b";
inline constexpr std::string_view stopping = "413f3dbb30244b0fbe241c8902829f2d";
inline constexpr std::string_view journalSetAside = "d6874ee28b554f4f980faa4c899b788b";
inline constexpr std::string_view storeRecovered = "3fcc4fadf66b4ab798521ca247f319d4";
}  // namespace ids

}  // namespace platform::log
