#pragma once

#include <source_location>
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
    // The code that decided to tell it (the journal's CODE_FILE, CODE_LINE and CODE_FUNC). A
    // wrapper that writes for its callers takes theirs as a default argument and passes it on.
    std::source_location where = std::source_location::current();
};

// `text` cut to at most `limit` bytes on a UTF-8 boundary, with " [... N bytes cut]" in place
// of what was cut, so that text a user controls (a path, a reason an agent gave) costs the log a
// bounded amount however long it is. Text within the limit comes back unchanged.
std::string bounded(std::string_view text, std::size_t limit = 256);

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
inline constexpr std::string_view startFailed = "e5a4d0f6c2b34b1f9a7c3e81d26f4b90";
inline constexpr std::string_view requirementUnusable = "5b8f1e2c7d9a4c36b0e4f7a12c958d3e";
inline constexpr std::string_view requirementInPlace = "0c6e3a9b14f2487d8e5b2f9c6a1d7e43";
}  // namespace ids

}  // namespace platform::log
