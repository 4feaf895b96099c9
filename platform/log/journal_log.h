#pragma once

#include <cstdio>

#include "platform/log/log.h"

namespace platform::log {

// The system journal through sd-journal when systemd connected our standard error to it
// (JOURNAL_STREAM names that very stream); otherwise one line per event on standard error, with
// the "<N>" level prefix that sd-daemon(3) describes and the fields after the message:
//   <5>restored the system proxy: the owner exited [CAUSE=owner-exited SERVICES=Wi-Fi]
// Any thread; an event is written whole or not at all.
class JournalLog final : public Log {
  public:
    JournalLog();
    void write(const Event& event) noexcept override;

  private:
    bool journal_ = false;
};

// The fallback line of an event, without its line feed. Control characters in the message or a
// field become "\xNN", so that one event stays one line.
std::string stderrLine(const Event& event);

}  // namespace platform::log
