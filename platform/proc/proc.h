#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/fs/fd.h"

// Questions about other processes and local ports, asked without changing anything.
namespace platform::proc {

// True when a process with this ID exists and this process may signal it (`kill(pid, 0) == 0`).
bool processAlive(pid_t pid);

// The path the kernel gives for the executable of process `pid` (`/proc/<pid>/exe`), for people
// to read: it may name a file replaced or deleted since. None when it cannot be read.
std::optional<std::string> executablePath(pid_t pid);

// When process `pid` started, in clock ticks since boot (field 22 of /proc/<pid>/stat): with the
// pid it names one process for the life of the system, where the pid alone may be reused. None
// when no such process is visible here. Throws std::system_error when /proc shows the process
// but not its status (hidepid).
std::optional<std::uint64_t> startTime(pid_t pid);

// Whether a Unix stream socket bound at `path` listens in this network namespace, as
// /proc/net/unix lists it: asked without connecting, so a service started on demand is not
// started by the question. Throws std::system_error when the list cannot be read.
bool unixSocketListening(const std::string& path);

// True when a TCP connection to 127.0.0.1 at `port` completes within about 100 ms. Sends
// nothing; the probe's socket is closed on every path. A port outside 1..65535 answers false.
bool loopbackPortReady(std::int64_t port);

// A listening TCP socket as the kernel reports it.
struct TcpListener {
    uid_t uid = 0;              // the user whose process opened it
    std::uint32_t queued = 0;   // connections completed and waiting to be accepted
    std::uint32_t backlog = 0;  // the most it queues; past it the kernel drops new SYNs
};

// Who would take a TCP connection to 127.0.0.1 at a port in this network namespace.
class LoopbackListeners {
  public:
    virtual ~LoopbackListeners() = default;
    // The listening socket that a connection to 127.0.0.1:`port` reaches now, as the kernel
    // chooses it (bound to 127.0.0.1 before a wildcard, IPv6 dual-stack included); none when
    // nothing listens there. Throws std::system_error when the kernel cannot be asked.
    virtual std::optional<TcpListener> at(std::uint16_t port) const = 0;
};

// Asks the kernel through sock_diag (NETLINK_SOCK_DIAG, inet_diag): one look-up of the socket,
// not a dump of them all, on a netlink socket opened at the first question and kept for the
// next ones. Safe to use from several threads.
class KernelLoopbackListeners final : public LoopbackListeners {
  public:
    std::optional<TcpListener> at(std::uint16_t port) const override;

  private:
    mutable std::mutex mutex_;
    mutable UniqueFd netlink_;
    mutable std::uint32_t sequence_ = 0;
};

// Whether the local proxy of user `owner` answers at 127.0.0.1:`port`: the listener a
// connection there reaches belongs to `owner` or to root, so no other user is the one
// answering, and has room in its accept queue, so the kernel completes the connection at once
// (what a connect probe finds on loopback, without making a connection the proxy must accept).
// Never throws: a port outside 1..65535 or a failed question answers false.
bool ownedLoopbackPortReady(const LoopbackListeners& listeners, std::int64_t port,
                            uid_t owner) noexcept;

}  // namespace platform::proc
