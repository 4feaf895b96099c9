#include "platform/desktop/bus_probe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs/fd.h"

namespace platform::desktop {

bool busAnswers(const std::filesystem::path& socket) noexcept {
    // The socket's own inode, held: connecting through /proc/self/fd reaches exactly it, so a
    // link or a rename put there meanwhile leads nowhere else.
    UniqueFd node(::open(socket.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) return false;
    struct stat st {};
    if (::fstat(node.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", node.get());
    UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!connection) return false;
    // A Unix stream connect is decided at once: accepted into the queue, refused, or EAGAIN.
    int r;
    do {
        r = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address),
                      sizeof address);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

}  // namespace platform::desktop
