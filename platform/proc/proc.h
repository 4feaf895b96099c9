#pragma once

#include <sys/types.h>

#include <cstdint>

// Questions about other processes and local ports, asked without changing anything.
namespace platform::proc {

// True when a process with this ID exists and this process may signal it (`kill(pid, 0) == 0`).
bool processAlive(pid_t pid);

// True when a TCP connection to 127.0.0.1 at `port` completes within about 100 ms. Sends
// nothing; the probe's socket is closed on every path. A port outside 1..65535 answers false.
bool loopbackPortReady(std::int64_t port);

}  // namespace platform::proc
