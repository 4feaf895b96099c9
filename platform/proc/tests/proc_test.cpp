/*
 * Checks the process and loopback queries mostly against real kernel objects: forked children, a
 * Unix socket in a temporary directory, and TCP sockets on ephemeral ports. The rule for who may
 * own a listener is first run as a table over a fake, then against the kernel inside a separate
 * network namespace, where fixed port numbers cannot collide with the machine's. Descriptor counts
 * taken before and after the connect probe show that it leaves nothing open. Filling a listener's
 * accept queue gives the stalled connection that several expectations depend on.
 */
#include "platform/proc/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fd.h"
#include "platform/proc/testing/fake_listeners.h"

namespace {

using platform::UniqueFd;
using platform::proc::KernelLoopbackListeners;
using platform::proc::loopbackPortReady;
using platform::proc::ownedLoopbackPortReady;
using platform::proc::processAlive;
using platform::proc::TcpListener;
using namespace std::chrono_literals;

// The iterator's own descriptor on the directory is counted too. It adds the same one to every
// call, so two results can be compared with each other, though neither is the exact number.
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

    // The zeroed `sin_port` lets the kernel pick a free port, which `getsockname` then reads back.
    // The port stays taken for as long as this object lives.
    explicit LoopbackSocket(std::optional<int> backlog) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        // Tests for presence, not for value: a backlog of 0 still listens, and `nullopt` leaves
        // the socket bound, so connections to it are refused.
        if (backlog) {
            EXPECT_EQ(::listen(fd.get(), *backlog), 0);
        }
    }
};

// Starts a non-blocking connect; answers whether it completed within `wait`.
bool connectsWithin(UniqueFd& client, std::uint16_t port, std::chrono::milliseconds wait) {
    // The socket goes into the caller's `client`, so the connection outlives this call and can go
    // on occupying the listener's queue.
    client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS) return false;
    pollfd pending{client.get(), POLLOUT, 0};
    // `poll` gives 0 when the time runs out, the stall that callers use as the sign of a full
    // queue.
    return ::poll(&pending, 1, static_cast<int>(wait.count())) == 1;
}

TEST(ProcessAliveTest, TellsARunningProcessFromAReapedOne) {
    EXPECT_TRUE(processAlive(::getpid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // `_exit` ends the child without running exit handlers or flushing the output buffers copied
    // from the test process.
    if (child == 0) ::_exit(0);
    int status = 0;
    // Reaping has to come first: an exited child that is not yet waited for keeps its process ID,
    // and `kill(pid, 0)` still succeeds on it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(processAlive(child));
}

// The command name may hold spaces and parentheses; the start time is read after the last ')'.
TEST(StartTimeTest, NamesOneProcessWhateverItsCommandName) {
    const auto before = platform::proc::startTime(::getpid());
    ASSERT_TRUE(before);
    char name[16] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, name), 0);
    // The stat line now reads `() 7 8 9 (x) R ...`. Parsing from the first ')' would meet four
    // extra words (7, 8, 9 and "(x)"), so the 20th word would be field 18 instead of field 22.
    ASSERT_EQ(::prctl(PR_SET_NAME, ") 7 8 9 (x"), 0);
    // The old name is put back before the comparison, so a failed expectation does not leave the
    // process renamed.
    const auto renamed = platform::proc::startTime(::getpid());
    ::prctl(PR_SET_NAME, name);
    EXPECT_EQ(renamed, before);

    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    // Once the child is reaped its /proc directory is gone, which must come back as none and not
    // as an exception.
    EXPECT_EQ(platform::proc::startTime(child), std::nullopt);
}

TEST(UnixSocketListeningTest, OnlyAListenerAtThePathCounts) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("proc-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The space is deliberate: the path column has to be read to the end of the line, as a
    // word-by-word read would stop after "a".
    const std::string path = (dir / "a listener.sock").string();
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `copy` writes no terminator; the zeroed address and the byte held back supply it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_FALSE(platform::proc::unixSocketListening(path));
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_FALSE(platform::proc::unixSocketListening(path)) << "bound, not listening";
    ASSERT_EQ(::listen(socket.get(), 1), 0);
    EXPECT_TRUE(platform::proc::unixSocketListening(path));
    EXPECT_FALSE(platform::proc::unixSocketListening(path + ".other"));
    socket.reset();
    // The socket file is still on disk here, since closing does not unlink it. The answer follows
    // the open socket, not the file.
    EXPECT_FALSE(platform::proc::unixSocketListening(path));
    std::filesystem::remove_all(dir);
}

TEST(LoopbackPortReadyTest, AnswersForAListenerAClosedPortAndImpossiblePorts) {
    // Taken before any socket exists. The blocks below close their own, so an equal count at the
    // end means the probe released its descriptor after both a completed and a refused connection.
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
    // With backlog 0 the kernel still queues one connection, as it drops a SYN only when the queue
    // holds more than the backlog. The first filler therefore completes and a later one stalls; 16
    // tries leave ample room.
    LoopbackSocket listener(0);
    std::vector<UniqueFd> fillers;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        fillers.emplace_back();
        full = !connectsWithin(fillers.back(), listener.port, 300ms);
    }
    ASSERT_TRUE(full) << "accept queue never filled; the SYN-drop trick does not work here";

    // Counted after the fillers are open, so that the comparison below covers the probe's socket
    // alone.
    const std::size_t before = openDescriptors();
    // The probe polls for 100 ms; the 95 ms bound below leaves a little slack for timing, while a
    // refusal on loopback would return far sooner.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(loopbackPortReady(listener.port));
    // It waited for the pending connection rather than being refused outright.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(OwnedLoopbackPortReadyTest, TheListenerMustBeTheOwnersOrRootsAndHaveRoom) {
    // Neither ID may be 0, because a listener of root is accepted for any owner.
    constexpr uid_t owner = 1500, stranger = 1501;
    struct Case {
        const char* name;
        std::optional<TcpListener> listener;
        bool ready;
    };
    const Case cases[] = {
        {"nobody listening", std::nullopt, false},
        {"the owner's", TcpListener{owner, 0, 128}, true},
        {"root's", TcpListener{0, 3, 128}, true},
        {"another user's", TcpListener{stranger, 0, 128}, false},
        {"the owner's with a full queue", TcpListener{owner, 129, 128}, false},
        {"the owner's at its backlog still takes one", TcpListener{owner, 4, 4}, true},
        {"backlog 0 takes one", TcpListener{owner, 0, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::proc::testing::FakeLoopbackListeners fake;
        // The port is just a key in the fake's map, and no socket is opened. A case without a
        // listener leaves the map empty, so the fake answers none.
        if (c.listener) fake.ports[8303] = *c.listener;
        EXPECT_EQ(ownedLoopbackPortReady(fake, 8303, owner), c.ready);
    }
    platform::proc::testing::FakeLoopbackListeners fake;
    fake.listen(8303, owner);
    // 65536 + 8303 cut to 16 bits is 8303, where the fake does hold the owner's listener, so only
    // the range check can make this answer false.
    for (std::int64_t port : {std::int64_t{0}, std::int64_t{65536 + 8303}})
        EXPECT_FALSE(ownedLoopbackPortReady(fake, port, owner)) << port;
    // The owner's listener is still registered, so the false below comes from the caught exception
    // and not from a missing entry.
    fake.broken = true;
    EXPECT_FALSE(ownedLoopbackPortReady(fake, 8303, owner));
}

// The kernel's answer, in a network namespace of this test's own (entered by one thread only, so
// the rest of the process and the machine keep theirs), with sockets opened under another user
// ID through the thread's file-system user ID, which is what the kernel records as their owner.
TEST(KernelLoopbackListenersTest, ReportsTheOwnerOfEachListenerALoopbackConnectionCanReach) {
    // Written by the thread and read after `join`, so it needs no lock. A `return` or failed
    // `ASSERT` inside the lambda ends just the thread's work, which is why the skip is issued by
    // the test body.
    std::string skipped;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = std::string("no network namespace here: ") + std::strerror(errno);
            return;
        }
        // Merely a handle for the interface requests. It is created after `unshare`, so it acts on
        // the new namespace, whose loopback interface starts out down.
        UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        // The current flags are read first so that adding `IFF_UP` keeps the others.
        ASSERT_EQ(::ioctl(control.get(), SIOCGIFFLAGS, &loopback), 0);
        loopback.ifr_flags |= IFF_UP;
        ASSERT_EQ(::ioctl(control.get(), SIOCSIFFLAGS, &loopback), 0);

        constexpr uid_t owner = 1500, stranger = 1501;
        // Opens a socket as `uid`, binds it to `address`:`port` and listens with `backlog`.
        auto listenAs = [](uid_t uid, int family, const char* address, std::uint16_t port,
                           std::optional<int> backlog, bool v6only = false) {
            ::setfsuid(uid);
            // Only the creation of the socket runs under `uid`; the ID is switched back before the
            // socket is bound or listens.
            UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ::setfsuid(0);
            EXPECT_TRUE(fd);
            sockaddr_storage storage{};
            socklen_t length = 0;
            if (family == AF_INET) {
                auto* in = reinterpret_cast<sockaddr_in*>(&storage);
                in->sin_family = AF_INET;
                in->sin_port = htons(port);
                ::inet_pton(AF_INET, address, &in->sin_addr);
                length = sizeof *in;
            } else {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(port);
                ::inet_pton(AF_INET6, address, &in6->sin6_addr);
                length = sizeof *in6;
                // Set explicitly both ways, and before `bind`, so the result does not hang on the
                // system's default for dual-stack sockets.
                int only = v6only ? 1 : 0;
                ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            }
            EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length), 0)
                << address << ":" << port << " " << std::strerror(errno);
            if (backlog) {
                EXPECT_EQ(::listen(fd.get(), *backlog), 0);
            }
            return fd;
        };
        // Its netlink socket is opened by the first `at`, called in this thread after `unshare`,
        // so it asks about this namespace and serves all the later questions.
        KernelLoopbackListeners kernel;
        auto uids = [&](std::uint16_t port) {
            std::vector<uid_t> found;
            if (auto listener = kernel.at(port)) found.push_back(listener->uid);
            return found;
        };

        EXPECT_EQ(uids(8303), std::vector<uid_t>{});
        EXPECT_FALSE(ownedLoopbackPortReady(kernel, 8303, owner));
        {
            // Closed at the end of the block, which frees 8303 for the next one. The questions
            // make no connection, so none lingers on the port.
            UniqueFd core = listenAs(owner, AF_INET, "127.0.0.1", 8303, 128);
            EXPECT_EQ(uids(8303), std::vector<uid_t>{owner});
            EXPECT_TRUE(ownedLoopbackPortReady(kernel, 8303, owner));
            EXPECT_FALSE(ownedLoopbackPortReady(kernel, 8303, stranger));
            EXPECT_EQ(uids(8304), std::vector<uid_t>{});
        }
        {
            // The owner's core is gone and another user took the port.
            UniqueFd taken = listenAs(stranger, AF_INET, "127.0.0.1", 8303, 128);
            EXPECT_EQ(uids(8303), std::vector<uid_t>{stranger});
            EXPECT_FALSE(ownedLoopbackPortReady(kernel, 8303, owner));
        }
        {
            UniqueFd root = listenAs(0, AF_INET, "0.0.0.0", 8305, 128);
            EXPECT_TRUE(ownedLoopbackPortReady(kernel, 8305, owner));
        }
        {
            UniqueFd dualStack = listenAs(stranger, AF_INET6, "::", 8306, 128);
            EXPECT_EQ(uids(8306), std::vector<uid_t>{stranger});
            UniqueFd v6only = listenAs(stranger, AF_INET6, "::", 8307, 128, true);
            UniqueFd elsewhere = listenAs(stranger, AF_INET, "127.0.0.2", 8308, 128);
            UniqueFd bound = listenAs(stranger, AF_INET, "127.0.0.1", 8309, std::nullopt);
            for (std::uint16_t port : {8307, 8308, 8309})
                EXPECT_EQ(uids(port), std::vector<uid_t>{}) << port;
        }
        {
            // A full accept queue: the kernel's answer agrees with a connection that never
            // completes.
            UniqueFd full = listenAs(owner, AF_INET, "127.0.0.1", 8310, 0);
            std::vector<UniqueFd> fillers;
            bool stalled = false;
            for (int i = 0; i < 16 && !stalled; ++i) {
                fillers.emplace_back();
                stalled = !connectsWithin(fillers.back(), 8310, 300ms);
            }
            ASSERT_TRUE(stalled);
            EXPECT_FALSE(loopbackPortReady(8310));
            // Here the owner matches, so the queue decides: at least one connection waits against
            // a backlog of 0, and 1 <= 0 is false.
            EXPECT_FALSE(ownedLoopbackPortReady(kernel, 8310, owner));
        }
    }).join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
