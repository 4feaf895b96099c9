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
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/fs/fd.h"
#include "platform/fs/files.h"

namespace platform::proc {

std::optional<std::string> executablePath(pid_t pid) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return std::nullopt;
    return path.string();
}

bool processAlive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

std::optional<std::uint64_t> startTime(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::string stat;
    try {
        stat = platform::fs::readFile(path, 4096);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory || error.code().value() == ESRCH)
            return std::nullopt;
        throw;
    }
    // The command name in parentheses may hold spaces and parentheses: fields resume after the
    // last ')'; the start time is the 20th of them (field 22 overall).
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (!fields || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return ticks;
}

bool unixSocketListening(const std::string& path) {
    std::ifstream list("/proc/net/unix");
    if (!list) throw std::system_error(errno, std::generic_category(), "read /proc/net/unix");
    // "Num RefCount Protocol Flags Type St Inode Path": a listener has __SO_ACCEPTCON in its
    // flags, type SOCK_STREAM and state SS_UNCONNECTED.
    std::string line;
    std::getline(list, line);  // the heading
    while (std::getline(list, line)) {
        std::istringstream entry(line);
        std::string num, refs, protocol, flags, type, state, inode;
        if (!(entry >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
        std::string name;
        std::getline(entry >> std::ws, name);
        if (name == path && flags == "00010000" && type == "0001" && state == "01") return true;
    }
    if (list.bad()) throw std::system_error(EIO, std::generic_category(), "read /proc/net/unix");
    return false;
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

}  // namespace

std::optional<TcpListener> KernelLoopbackListeners::at(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    if (!netlink_) {
        netlink_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!netlink_) fail("sock_diag socket");
    }
    // Not a dump: the kernel looks the socket up as it would for a SYN from 127.0.0.1, port 0
    // (which no connection uses) to 127.0.0.1:`port`, so it answers with the listener that
    // takes such a connection (the most specific bound address, IPv6 dual-stack included).
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    message.request.id.idiag_sport = htons(port);
    message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_dport = 0;
    message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        netlink_.reset();  // the next question starts on a fresh socket
        fail("sock_diag request");
    }

    alignas(nlmsghdr) std::array<char, 8192> buffer;
    for (;;) {
        ssize_t n = ::recv(netlink_.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
            const int error = n < 0 ? errno : EIO;
            netlink_.reset();
            throw std::system_error(error, std::generic_category(), "sock_diag reply");
        }
        // The netlink macros cast in C's way; the reply is read field by field instead.
        nlmsghdr header{};
        std::memcpy(&header, buffer.data(), sizeof header);
        if (header.nlmsg_seq != sequence_) continue;  // the late answer to an earlier question
        const char* payload = buffer.data() + NLMSG_HDRLEN;
        const std::size_t payloadLength =
            std::min<std::size_t>(header.nlmsg_len, static_cast<std::size_t>(n)) - NLMSG_HDRLEN;
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            std::memcpy(&error, payload, std::min(sizeof error, payloadLength));
            if (error.error == -ENOENT) return std::nullopt;  // nothing takes the connection
            throw std::system_error(-error.error, std::generic_category(), "sock_diag");
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payloadLength < sizeof(inet_diag_msg))
            throw std::system_error(EIO, std::generic_category(), "sock_diag reply");
        inet_diag_msg diag;
        std::memcpy(&diag, payload, sizeof diag);
        if (diag.idiag_state != TCP_LISTEN) return std::nullopt;
        return TcpListener{diag.idiag_uid, diag.idiag_rqueue, diag.idiag_wqueue};
    }
}

bool ownedLoopbackPortReady(const LoopbackListeners& listeners, std::int64_t port,
                            uid_t owner) noexcept try {
    if (port < 1 || port > 65535) return false;
    const std::optional<TcpListener> listener = listeners.at(static_cast<std::uint16_t>(port));
    if (!listener || (listener->uid != owner && listener->uid != 0)) return false;
    // The kernel drops a SYN only once the queue holds more than the backlog.
    return listener->queued <= listener->backlog;
} catch (...) {
    return false;
}

}  // namespace platform::proc
