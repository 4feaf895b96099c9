#pragma once

#include <string>
#include <vector>

#include "platform/log/log.h"

namespace platform::log {

// The system journal through sd-journal when systemd connected our standard error to it
// (JOURNAL_STREAM names that very stream); otherwise one line per event on standard error, with
// the "<N>" level prefix that sd-daemon(3) describes and the fields after the message:
//   <5>restored the system proxy: the owner exited [CAUSE=owner-exited SERVICES="Wi-Fi USB"]
// A field name the journal would not take (lower case, other characters, a leading digit or
// '_', a name of its own such as MESSAGE) is mapped onto one it takes, the same in both forms.
// In the journal the message is escaped as on standard error and the fields keep their bytes.
// Any thread; an event is written whole or not at all.
class JournalLog final : public Log {
  public:
    // `everywhere`: outside systemd, each event also goes to the system journal when one runs,
    // for events a person starting the program by hand and the administrator both need.
    explicit JournalLog(bool everywhere = false);
    void write(const Event& event) noexcept override;

  private:
    bool journal_ = false;
    bool everywhere_ = false;
};

// The fallback line of an event, without its line feed. Control characters (C0, DEL, C1) and
// bytes that are not UTF-8 become "\xNN", bidi controls and the line and paragraph separators
// "\uNNNN", and a backslash "\\", so that one event stays one line, in order; a value that is empty
// or holds a space, a quote or a bracket is quoted, its quotes escaped as \".
std::string stderrLine(const Event& event);

// The journal's fields of an event, each "NAME=value": the message escaped as on standard error,
// PRIORITY, SYSLOG_IDENTIFIER, MESSAGE_ID when it has one, CODE_FILE (relative to the source
// tree), CODE_LINE and CODE_FUNC of the caller, then its own fields under their mapped names.
std::vector<std::string> journalFields(const Event& event);

}  // namespace platform::log
