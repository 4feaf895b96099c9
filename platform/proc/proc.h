#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

// Questions about other processes and local ports, asked without changing anything.
namespace platform::proc {

// True when a process with this ID exists and this process may signal it (`kill(pid, 0) == 0`).
bool processAlive(pid_t pid);

// True when a TCP connection to 127.0.0.1 at `port` completes within about 100 ms. Sends
// nothing; the probe's socket is closed on every path. A port outside 1..65535 answers false.
bool loopbackPortReady(std::int64_t port);

// A listening TCP socket as the kernel reports it.
struct TcpListener {
    uid_t uid = 0;              // the user whose process opened it
    std::uint32_t queued = 0;   // connections completed and waiting to be accepted
    std::uint32_t backlog = 0;  // the most it queues; past it the kernel drops new SYNs
};

// The listening TCP sockets of this network namespace that a connection to 127.0.0.1 at a port
// can reach: bound to 127.0.0.1, to 0.0.0.0, or to the IPv6 wildcard (or 127.0.0.1 mapped)
// without IPV6_V6ONLY.
class LoopbackListeners {
  public:
    virtual ~LoopbackListeners() = default;
    // Throws std::system_error when the kernel cannot be asked.
    virtual std::vector<TcpListener> at(std::uint16_t port) const = 0;
};

// Asks the kernel through sock_diag (NETLINK_SOCK_DIAG, inet_diag): one dump of the listening
// sockets per address family, on a netlink socket opened for the question and closed after.
class KernelLoopbackListeners final : public LoopbackListeners {
  public:
    std::vector<TcpListener> at(std::uint16_t port) const override;
};

// Whether the local proxy of user `owner` answers at 127.0.0.1:`port`: some listener there has
// room in its accept queue, so the kernel completes a connection at once (what a connect probe
// finds on loopback, without making a connection the proxy must accept), and every listener a
// connection there could reach belongs to `owner` or to root, so no other user can be the one
// answering. Never throws: a port outside 1..65535 or a failed question answers false.
bool ownedLoopbackPortReady(const LoopbackListeners& listeners, std::int64_t port,
                            uid_t owner) noexcept;

}  // namespace platform::proc
