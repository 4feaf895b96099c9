#pragma once

#include <chrono>
#include <functional>

namespace platform::dispatch {

// The monotonic time a component measures its backoffs and budgets on. Any thread.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The machine's steady clock.
inline Clock steadyClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace platform::dispatch
