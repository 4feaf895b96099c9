#pragma once

#include <time.h>

namespace bench {

inline double cpuSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU time of the whole process, every thread included, in seconds.
inline double processCpuSeconds() {
    return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

// CPU time of every thread of the process but the calling one, in seconds: what the others
// spend while this one measures them, its own waking to do so left out.
inline double otherThreadsCpuSeconds() {
    const double thread = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    return processCpuSeconds() - thread;
}

}  // namespace bench
