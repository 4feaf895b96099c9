#include "platform/proc/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/fs/fd.h"

namespace platform::proc {

bool processAlive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

bool loopbackPortReady(std::int64_t port) {
    // A port that does not fit in 16 bits would otherwise wrap to some other port.
    if (port < 1 || port > 65535) return false;
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (!socket) return false;
    ::fcntl(socket.get(), F_SETFL, O_NONBLOCK);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS) return false;

    pollfd pending{socket.get(), POLLOUT, 0};
    if (::poll(&pending, 1, 100) <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Whether a connection to 127.0.0.1 reaches a socket bound to this address.
bool reachesLoopback(const inet_diag_msg& message, bool v6only) {
    const auto* words = message.id.idiag_src;
    if (message.idiag_family == AF_INET)
        return words[0] == htonl(INADDR_LOOPBACK) || words[0] == htonl(INADDR_ANY);
    if (message.idiag_family != AF_INET6 || v6only) return false;
    const bool wildcard = (words[0] | words[1] | words[2] | words[3]) == 0;
    const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) &&
                        (words[3] == htonl(INADDR_LOOPBACK) || words[3] == htonl(INADDR_ANY));
    return wildcard || mapped;
}

void dump(int netlink, std::uint8_t family, std::uint16_t port, std::vector<TcpListener>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
        fail("sock_diag request");

    alignas(nlmsghdr) std::array<char, 16384> buffer;
    for (;;) {
        ssize_t n = ::recv(netlink, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("sock_diag reply");
        }
        if (n == 0) throw std::system_error(EIO, std::generic_category(), "sock_diag closed");
        // The netlink macros cast in C's way; the walk is spelled out instead.
        std::size_t offset = 0;
        const auto size = static_cast<std::size_t>(n);
        while (offset + sizeof(nlmsghdr) <= size) {
            nlmsghdr header;
            std::memcpy(&header, buffer.data() + offset, sizeof header);
            if (header.nlmsg_len < sizeof header || offset + header.nlmsg_len > size) break;
            const char* payload = buffer.data() + offset + NLMSG_HDRLEN;
            const std::size_t payloadLength = header.nlmsg_len - NLMSG_HDRLEN;
            offset += NLMSG_ALIGN(header.nlmsg_len);
            if (header.nlmsg_type == NLMSG_DONE) return;
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error{};
                std::memcpy(&error, payload, std::min(sizeof error, payloadLength));
                throw std::system_error(-error.error, std::generic_category(), "sock_diag");
            }
            if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg))
                continue;
            inet_diag_msg diag;
            std::memcpy(&diag, payload, sizeof diag);
            if (ntohs(diag.id.idiag_sport) != port) continue;
            bool v6only = false;
            for (std::size_t at = NLMSG_ALIGN(sizeof diag); at + sizeof(rtattr) <= payloadLength;) {
                rtattr attribute;
                std::memcpy(&attribute, payload + at, sizeof attribute);
                if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > payloadLength)
                    break;
                if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > RTA_LENGTH(0))
                    v6only = payload[at + RTA_LENGTH(0)] != 0;
                at += RTA_ALIGN(attribute.rta_len);
            }
            if (reachesLoopback(diag, v6only))
                out.push_back({diag.idiag_uid, diag.idiag_rqueue, diag.idiag_wqueue});
        }
    }
}

}  // namespace

std::vector<TcpListener> KernelLoopbackListeners::at(std::uint16_t port) const {
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink) fail("sock_diag socket");
    std::vector<TcpListener> found;
    dump(netlink.get(), AF_INET, port, found);
    dump(netlink.get(), AF_INET6, port, found);
    return found;
}

bool ownedLoopbackPortReady(const LoopbackListeners& listeners, std::int64_t port,
                            uid_t owner) noexcept try {
    if (port < 1 || port > 65535) return false;
    bool room = false;
    for (const TcpListener& listener : listeners.at(static_cast<std::uint16_t>(port))) {
        if (listener.uid != owner && listener.uid != 0) return false;
        // The kernel drops a SYN only once the queue holds more than the backlog.
        if (listener.queued <= listener.backlog) room = true;
    }
    return room;
} catch (...) {
    return false;
}

}  // namespace platform::proc
