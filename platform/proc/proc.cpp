#include "platform/proc/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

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

}  // namespace platform::proc
