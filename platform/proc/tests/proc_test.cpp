#include "platform/proc/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/fs/fd.h"

namespace {

using platform::UniqueFd;
using platform::proc::loopbackPortReady;
using platform::proc::processAlive;
using namespace std::chrono_literals;

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A TCP socket bound to an ephemeral port on 127.0.0.1, listening with `backlog` or not at all.
struct LoopbackSocket {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    std::uint16_t port = 0;

    explicit LoopbackSocket(std::optional<int> backlog) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        if (backlog) {
            EXPECT_EQ(::listen(fd.get(), *backlog), 0);
        }
    }
};

// Starts a non-blocking connect; answers whether it completed within `wait`.
bool connectsWithin(UniqueFd& client, std::uint16_t port, std::chrono::milliseconds wait) {
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS) return false;
    pollfd pending{client.get(), POLLOUT, 0};
    return ::poll(&pending, 1, static_cast<int>(wait.count())) == 1;
}

TEST(ProcessAliveTest, TellsARunningProcessFromAReapedOne) {
    EXPECT_TRUE(processAlive(::getpid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(processAlive(child));
}

TEST(LoopbackPortReadyTest, AnswersForAListenerAClosedPortAndImpossiblePorts) {
    const std::size_t before = openDescriptors();
    {
        LoopbackSocket listener(SOMAXCONN);
        EXPECT_TRUE(loopbackPortReady(listener.port));
    }
    {
        // Bound but not listening: the port is ours, so nobody else answers on it; refused.
        LoopbackSocket closed(std::nullopt);
        EXPECT_FALSE(loopbackPortReady(closed.port));
    }
    for (std::int64_t port :
         {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536}, std::int64_t{65536 + 8303}})
        EXPECT_FALSE(loopbackPortReady(port)) << port;
    EXPECT_EQ(openDescriptors(), before);
}

// On Linux a listener whose accept queue is full drops further SYNs instead of refusing them,
// so on loopback a connection to it neither completes nor fails: the probe must give up after
// its poll and answer false.
TEST(LoopbackPortReadyTest, GivesUpOnAConnectionThatNeitherCompletesNorFails) {
    LoopbackSocket listener(0);
    std::vector<UniqueFd> fillers;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        fillers.emplace_back();
        full = !connectsWithin(fillers.back(), listener.port, 300ms);
    }
    ASSERT_TRUE(full) << "accept queue never filled; the SYN-drop trick does not work here";

    const std::size_t before = openDescriptors();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loopbackPortReady(listener.port));
    // It waited for the pending connection rather than being refused outright.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
