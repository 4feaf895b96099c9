#pragma once

#include <atomic>
#include <chrono>

#include "platform/dispatch/clock.h"

namespace platform::dispatch::testing {

// A clock that stands still until the test moves it, so that what a backoff or a budget allows
// does not depend on how fast a busy machine runs the test. Read from any thread.
class ManualClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    TimePoint now() const { return TimePoint(std::chrono::steady_clock::duration(ticks_.load())); }
    void advance(std::chrono::steady_clock::duration by) { ticks_ += by.count(); }
    // The clock to hand in; it reads this object, which must outlive its users.
    Clock clock() const {
        return [this] { return now(); };
    }

  private:
    std::atomic<std::chrono::steady_clock::rep> ticks_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
};

}  // namespace platform::dispatch::testing
