#include "platform/ipc/service.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/fd.h"
#include "platform/ipc/socket_address.h"
#include "platform/process/environment.h"

namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using platform::ipc::ExportedInterface;
using platform::ipc::Listener;
using platform::ipc::ListenerDelegate;
using platform::ipc::ListenerLimits;
using platform::ipc::NewConnection;
using platform::ipc::NoReplyError;
using platform::ipc::Reply;
using platform::ipc::ServiceConnection;

// Must agree with the default interface of ServiceConnection and with the text in requestLine. A
// mismatch in either would turn ordinary pings into closed connections.
const ExportedInterface helperInterface{"MarrowlinkProxyHelperProtocol", "request:withReply:"};

// The command is pasted in without JSON escaping, so callers pass only text that needs none.
// Commands with quotes or line feeds go through ServiceConnection instead. For "ping" the result
// is 95 bytes, line feed included.
std::string requestLine(const std::string& command) {
    return R"({"interface":"MarrowlinkProxyHelperProtocol","selector":"request:withReply:",)"
           R"("command":")" +
           command + "\"}\n";
}

// A private directory per test: the socket lives there.
platform::process::ScratchDirectory scratch() {
    // The process ID separates test programs running at once, and the serial separates the tests
    // within one, giving names that end in -1, -2 and so on.
    static int serial = 0;
    return platform::process::ScratchDirectory(
        platform::process::temporaryDirectory(),
        "ipc-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
}

// The text a "fail:<text>" command asks to be answered with. Out of line: inlined into a
// std::function, g++ 12 in a Release build wrongly warns that the command may be uninitialized.
[[gnu::noinline]] std::optional<std::string> failureAsked(const std::string& command) {
    // The prefix is five characters long, so "fail:x" yields "x". A bare "fail:" yields an empty
    // string, which is still an error reply and not success.
    if (command.starts_with("fail:")) return command.substr(5);
    return std::nullopt;
}

// Accepts or refuses as told and exports an object that answers "fail:<text>" with <text> and
// anything else with success, unless `answer` is replaced.
class FakeDelegate : public ListenerDelegate {
  public:
    // Apart from accept, each value must end in a closed connection. The two acceptWithout values
    // return true but leave out one step that the listener requires.
    enum class Decision { accept, refuse, acceptWithoutResume, acceptWithoutObject, throwError };
    std::atomic<Decision> decision{Decision::accept};
    // The default replies within the call, on the listener's thread. Tests that replace it to
    // answer later must keep whatever the new function captures alive until the listener is gone.
    std::function<void(std::string, Reply)> answer = [](std::string command, Reply reply) {
        reply(failureAsked(command));
    };

    // When set, only this user ID may connect and be accepted, as the helper serves only the
    // console user; every answer to mayConnect is counted.
    std::atomic<long long> onlyUser{-1};
    std::atomic<int> askedToConnect{0};

    // Guards the four members below and the handler's read of `answer`. The gate has a mutex of
    // its own, and no method here holds both at once, so the two cannot deadlock.
    std::mutex mutex;
    std::vector<std::pair<pid_t, uid_t>> offered;
    std::vector<std::string> commands;
    int inFlight = 0;  // decisions under way, and the most there ever were at once
    int mostInFlight = 0;

    // The next `count` decisions wait inside the delegate until released one by one; each
    // released decision then follows `decision` as it is at that moment.
    void hold(int count) {
        // Adds to what is still to be held, so two calls of hold(1) hold two decisions. Decisions
        // already past the gate are not affected.
        std::lock_guard lock(gateMutex);
        toHold += count;
    }
    void releaseOne() {
        std::lock_guard lock(gateMutex);
        // Releases are counted, not just signalled: one given before a decision reaches the gate
        // is kept for it. All waiters wake, but the first to take the lock uses up the release and
        // the rest go back to waiting.
        ++releases;
        gate.notify_all();
    }
    void releaseAll() {
        std::lock_guard lock(gateMutex);
        // Clearing toHold lets decisions that have not yet reached the gate pass straight through,
        // while the added releases free those waiting. The surplus stays, so a later hold() would
        // not hold anything until it was used up; call this only when holding is over.
        toHold = 0;
        releases += 1000;
        gate.notify_all();
    }
    int heldNow() {
        std::lock_guard lock(gateMutex);
        return held;
    }

    bool mayConnect(uid_t uid) noexcept override {
        // Uses atomics only and takes no lock, because this runs on the thread that serves every
        // connection and must answer at once.
        ++askedToConnect;
        // A negative onlyUser means no restriction. The field is wider than uid_t, which is
        // unsigned, so -1 cannot be confused with a real user ID.
        return onlyUser < 0 || uid == onlyUser;
    }

    bool shouldAcceptNewConnection(NewConnection& connection) override {
        // Comes before the recording below, so a user refused here never appears in `offered`.
        if (onlyUser >= 0 && connection.effectiveUserIdentifier() != onlyUser) return false;
        {
            std::lock_guard lock(mutex);
            offered.emplace_back(connection.processIdentifier(),
                                 connection.effectiveUserIdentifier());
            // Counted before the gate, so a held decision is already in flight and already
            // offered. The peak is taken under the same lock as the increment and cannot miss a
            // moment of overlap.
            mostInFlight = std::max(mostInFlight, ++inFlight);
        }
        // Undoes the increment on every way out, the thrown decision included. Without it one
        // throw would inflate the later counts.
        struct Leave {
            FakeDelegate& self;
            ~Leave() {
                std::lock_guard lock(self.mutex);
                --self.inFlight;
            }
        } leave{*this};
        {
            std::unique_lock lock(gateMutex);
            // toHold falls as a decision enters the gate, so hold(1) stops exactly one decision
            // and the next passes freely.
            if (toHold > 0) {
                --toHold;
                ++held;
                // Waiting gives up gateMutex, which is what lets heldNow() and releaseOne() run
                // while decisions are held.
                gate.wait(lock, [&] { return releases > 0; });
                --releases;
                --held;
            }
        }
        // Read after the gate, so a test can hold a decision, change the outcome and then release
        // it.
        const Decision d = decision;
        if (d == Decision::refuse) return false;
        if (d == Decision::throwError) throw std::runtime_error("delegate failed");
        connection.setExportedInterface(helperInterface);
        if (d != Decision::acceptWithoutObject) {
            connection.setExportedObject([this](std::string command, Reply reply) {
                // A copy taken under the lock: a test may replace `answer` once it has seen
                // the command counted, while this call would still be running it.
                std::function<void(std::string, Reply)> current;
                {
                    std::lock_guard lock(mutex);
                    commands.push_back(command);
                    current = answer;
                }
                // Called with the lock given up, since the replacement answers take locks of their
                // own and the reply may do real work.
                current(std::move(command), std::move(reply));
            });
        }
        if (d != Decision::acceptWithoutResume) connection.resume();
        return true;
    }

    std::size_t commandCount() {
        std::lock_guard lock(mutex);
        return commands.size();
    }
    std::size_t offeredCount() {
        std::lock_guard lock(mutex);
        return offered.size();
    }

  private:
    std::mutex gateMutex;
    std::condition_variable gate;
    int toHold = 0;
    int releases = 0;
    int held = 0;
};

// Releases every held decision when a test ends, before its listener is destroyed.
struct ReleaseHeldDecisions {
    // Must be declared after the listener, so that it is destroyed first. ~Listener waits for
    // decisions under way, and a failed assertion that left one held would otherwise hang the
    // test.
    FakeDelegate& delegate;
    ~ReleaseHeldDecisions() { delegate.releaseAll(); }
};

UniqueFd connectRaw(const std::filesystem::path& path) {
    // Owned from the start, so the descriptor is closed when connect fails and the function
    // throws.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A Unix stream connect succeeds once the connection is queued, before the listener has
    // accepted it. Success therefore says nothing about the delegate's decision; a refusal shows
    // up later as a closed connection.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "connect");
    return fd;
}

void sendAll(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // Without MSG_NOSIGNAL, writing to a connection the service has closed would raise SIGPIPE
        // and kill the whole test program instead of returning an error.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
        sent += static_cast<std::size_t>(n);
    }
}

// Everything the service sends until it closes the connection or `wait` passes.
struct Received {
    std::string bytes;
    bool closed = false;
};
Received readUntilClosed(int fd, std::chrono::milliseconds wait = 10s) {
    Received received;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polling in slices of 50 ms keeps the deadline honoured when nothing arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // An error counts as closed as well as a plain end. Linux reports a reset when the peer
        // closes a Unix socket with input still unread, which is just what a refused connection
        // that had sent a request looks like.
        if (n <= 0) {
            received.closed = true;
            break;
        }
        received.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

// Reads exactly `lines` reply lines (bounded wait).
std::vector<std::string> readLines(int fd, std::size_t lines) {
    // Returns fewer lines when the connection ends or time runs out, and can return more when one
    // read brings several. An unfinished line is lost on return, so replies that belong together
    // should be read in one call.
    std::vector<std::string> result;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (result.size() < lines && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // One read may hold several lines or part of one. Complete lines are cut off without their
        // line feed, and the rest waits for the next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            result.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return result;
}

// One ping on a connection of its own.
bool pingAnswered(const std::filesystem::path& socket) {
    try {
        ServiceConnection client(socket);
        // An error reply gives false too, so true means a success reply and not merely that
        // something came back.
        return client.request("ping") == std::nullopt;
    } catch (const NoReplyError&) {
        return false;
    }
}

// Waits until `done` holds; the generous bound only guards against a hang on a busy machine.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return done();
}

// Synchronises the test with forked children. A byte reports progress, and closing the last write
// end releases a reader. Each process must close its own copy of a write end before it can see
// that end of file.
struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    // Waits (10 s at most) for `count` bytes; false when the writers are gone or time is up.
    bool await(std::size_t count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (std::size_t got = 0; got < count;) {
            // The members named read and write hide the system calls inside this struct, hence the
            // leading :: on those calls.
            pollfd p{read.get(), POLLIN, 0};
            if (std::chrono::steady_clock::now() >= deadline) return false;
            if (::poll(&p, 1, 50) <= 0) continue;
            char byte;
            // A read of 0 means every write end is closed. A process that still holds one itself
            // never gets that far and relies on the deadline instead.
            if (::read(read.get(), &byte, 1) != 1) return false;
            ++got;
        }
        return true;
    }
    void signal() const { [[maybe_unused]] ssize_t n = ::write(write.get(), "x", 1); }
    UniqueFd read, write;
};

// A process running `body` as `uid` (its group too, no others), exiting with what it returns.
// Forked before the listener's threads exist; it ends with the test, by SIGKILL if need be.
class ChildAs {
  public:
    // Both processes return from fork here. The parent leaves the constructor at once, while the
    // child runs the body inside it and ends with _exit, so it never returns into the test
    // framework.
    ChildAs(uid_t uid, const std::function<int()>& body) : pid_(::fork()) {
        if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // 100 reports that the change of user failed and 101 that the body threw, so bodies should
        // keep to other values to stay distinguishable.
        int status = 100;
        // The order matters: once the user ID is given up, the process no longer has the privilege
        // to change its groups. Setting real, effective and saved IDs together leaves no way back
        // to root.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
            ::setresuid(uid, uid, uid) == 0) {
            try {
                status = body();
            } catch (...) {
                status = 101;
            }
        }
        ::_exit(status);
    }
    ~ChildAs() {
        // Needed after wait() has cleared the ID: kill with -1 would signal every process the
        // caller may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ChildAs(const ChildAs&) = delete;
    ChildAs& operator=(const ChildAs&) = delete;

    // Its exit status; -1 when it was killed.
    int wait() {
        int status = 0;
        // The ID is cleared before waiting, so the destructor cannot later kill or wait for a
        // process number that has been reaped and perhaps reused.
        if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_;
};

class ListenerTest : public ::testing::Test {
  protected:
    // The caller owns the listener as a local, so it is destroyed before the fixture's delegate.
    // The delegate is passed by reference and must outlive the listener's threads.
    std::unique_ptr<Listener> start(ListenerLimits limits = {}) {
        auto listener = std::make_unique<Listener>(socket, delegate, limits);
        listener->resume();
        return listener;
    }

    // Declared before `socket`, whose initial value is built from it.
    platform::process::ScratchDirectory dir = scratch();
    std::filesystem::path socket = dir.path() / "helper.sock";
    FakeDelegate delegate;
};

TEST_F(ListenerTest, AnswersRequestsAndSeesThePeerAsTheKernelReportsIt) {
    auto listener = start();
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // bind applies the umask, and 022 would leave no write permission for other users, which
    // connecting needs. The check is for exactly 0666.
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    ServiceConnection client(socket);
    EXPECT_EQ(client.request("ping"), std::nullopt);
    EXPECT_EQ(client.request("fail:本地代理尚未就绪，请重新连接"), "本地代理尚未就绪，请重新连接");
    // A raw line feed would end the request line early, so this passes only if both sides escape
    // and unescape the text, in the command and in the reply.
    EXPECT_EQ(client.request("fail:\"quoted\"\nand a line feed"), "\"quoted\"\nand a line feed");
    std::lock_guard lock(delegate.mutex);
    // Three requests went over one connection, and the delegate decided only once.
    ASSERT_EQ(delegate.offered.size(), 1u);
    EXPECT_EQ(delegate.offered[0].first, ::getpid());
    EXPECT_EQ(delegate.offered[0].second, ::geteuid());
}

TEST_F(ListenerTest, RefusedConnectionIsClosedWithoutReadingOrReplying) {
    using D = FakeDelegate::Decision;
    auto listener = start();
    for (D decision : {D::refuse, D::acceptWithoutResume, D::acceptWithoutObject, D::throwError}) {
        delegate.decision = decision;
        // Constructing the client succeeds even for a connection about to be refused, because
        // connect does not wait for the decision. The failure appears at the request.
        ServiceConnection client(socket);
        EXPECT_THROW(client.request("ping"), NoReplyError);
    }
    EXPECT_EQ(delegate.commandCount(), 0u);
    // A user turned away at once is not even offered for a decision.
    delegate.decision = D::accept;
    // Any ID but the current one will do: the test's own connections now count as those of a
    // stranger.
    delegate.onlyUser = ::geteuid() + 1;
    const std::size_t offered = delegate.offeredCount();
    {
        ServiceConnection client(socket);
        EXPECT_THROW(client.request("ping"), NoReplyError);
    }
    EXPECT_GT(delegate.askedToConnect, 0);
    // An unchanged count shows that mayConnect turned the user away, since
    // shouldAcceptNewConnection was not asked to record anything.
    EXPECT_EQ(delegate.offeredCount(), offered);
    EXPECT_EQ(delegate.commandCount(), 0u);
    delegate.onlyUser = -1;
    // The service itself is unharmed.
    ServiceConnection client(socket);
    EXPECT_EQ(client.request("ping"), std::nullopt);
}

TEST_F(ListenerTest, OnlyTheProcessThatConnectedMaySpeakOnItsConnection) {
    auto listener = start();
    const std::string line = requestLine("ping");

    // A child writes on the connection its parent opened (as one would after the parent
    // exec'd a trusted program): closed without a reply, nothing reaches the object.
    UniqueFd lent = connectRaw(socket);
    // The child inherits the connected descriptor, but the peer that the kernel recorded at
    // connect time is still the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const ssize_t n = ::send(lent.get(), line.data(), line.size(), MSG_NOSIGNAL);
        ::_exit(n == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    int status = 0;
    // Waiting first ensures that the whole line was sent by the child before the parent looks for
    // the outcome. Status 0 rules out a failed send as the reason for the silence.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Received received = readUntilClosed(lent.get());
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");

    // Descriptors passed along with a request are not taken either.
    UniqueFd passing = connectRaw(socket);
    int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(passed, 0);
    // CMSG_SPACE includes the padding that the buffer needs, while cmsg_len below uses CMSG_LEN,
    // which leaves out the trailing padding. The alignment is required because a cmsghdr is
    // written in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // iovec has no const form; sendmsg only reads the bytes.
    iovec chunk{const_cast<char*>(line.data()), line.size()};
    msghdr message{};
    message.msg_iov = &chunk;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    // The request line is the same valid one used elsewhere in the test, so the descriptor is the
    // only thing that can cause the rejection. The kernel keeps its own reference to it, so the
    // local copy can be closed right after.
    ASSERT_EQ(::sendmsg(passing.get(), &message, MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    ::close(passed);
    received = readUntilClosed(passing.get());
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
    EXPECT_EQ(delegate.commandCount(), 0u);

    // The process that connected is served as always.
    UniqueFd own = connectRaw(socket);
    sendAll(own.get(), line);
    EXPECT_EQ(readLines(own.get(), 1), std::vector<std::string>{R"({"reply":null})"});
}

TEST_F(ListenerTest, RepliesLeaveInRequestOrderWhateverOrderTheyAreGivenIn) {
    std::mutex mutex;
    std::vector<std::pair<std::string, Reply>> held;
    delegate.answer = [&](std::string command, Reply reply) {
        std::lock_guard lock(mutex);
        held.emplace_back(std::move(command), std::move(reply));
    };
    auto listener = start();
    UniqueFd client = connectRaw(socket);
    std::string burst;
    for (int i = 0; i < 5; ++i)
        burst += requestLine("c" + std::to_string(i));
    sendAll(client.get(), burst);
    // Five requests stay below the default bound of 16 unanswered ones, so all of them reach the
    // handler although none has been answered yet.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return held.size() == 5;
    }));
    // Answer from another thread, last first; the second answer to the same request is ignored.
    std::thread([&] {
        std::lock_guard lock(mutex);
        // c4 is answered first and c0 last, so nothing may be written until the final round of
        // this loop. The client must still read c0 to c4.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            it->second(it->first);
            it->second(std::string("twice"));
        }
    }).join();
    const auto lines = readLines(client.get(), 5);
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(lines[i], R"({"reply":"c)" + std::to_string(i) + "\"}");
    // A short wait is enough to catch stray "twice" replies. The connection must also stay open,
    // since the client has not finished with it.
    const Received extra = readUntilClosed(client.get(), 200ms);
    EXPECT_EQ(extra.bytes, "");
    EXPECT_FALSE(extra.closed);
}

// Requests pipelined far past the per-connection bound, answered from another thread a bound's
// worth at a time and last first: every reply comes, in order, and the half-closed connection
// then closes.
TEST_F(ListenerTest, PipelinedRequestsPastTheBoundAreAllAnsweredInOrder) {
    constexpr std::ptrdiff_t total = 300;
    // Taken from the defaults, so the batches follow the real bound if it changes.
    const std::size_t bound = ListenerLimits{}.maxUnansweredRequests;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, Reply>> held;
    delegate.answer = [&](std::string command, Reply reply) {
        std::lock_guard lock(mutex);
        held.emplace_back(std::move(command), std::move(reply));
        arrived.notify_all();
    };
    auto listener = start();
    std::thread answerer([&] {
        for (std::ptrdiff_t answered = 0; answered < total;) {
            std::vector<std::pair<std::string, Reply>> batch;
            {
                std::unique_lock lock(mutex);
                if (!arrived.wait_for(lock, 10s, [&] {
                        // Waits for a full batch, or for what is left at the end. With a bound of
                        // 16 and 300 requests there are 18 batches of 16, which makes 288, and
                        // then one of 12; waiting for 16 there would never end. On a timeout the
                        // thread returns, so the join below cannot hang.
                        return held.size() >= std::min<std::size_t>(bound, total - answered);
                    }))
                    return;
                // Emptying `held` under the lock and replying outside it lets the handler store
                // the next requests while this batch is answered.
                batch.swap(held);
            }
            for (auto it = batch.rbegin(); it != batch.rend(); ++it)
                it->second(it->first);
            answered += std::ssize(batch);
        }
    });

    UniqueFd client = connectRaw(socket);
    std::string burst, expected;
    for (std::ptrdiff_t i = 0; i < total; ++i) {
        burst += requestLine("c" + std::to_string(i));
        expected += R"({"reply":"c)" + std::to_string(i) + "\"}\n";
    }
    sendAll(client.get(), burst);  // one write
    ::shutdown(client.get(), SHUT_WR);
    const Received received = readUntilClosed(client.get());
    answerer.join();
    // Checked first so that a shortfall shows up as a number and not as a difference between two
    // long strings.
    ASSERT_EQ(std::count(received.bytes.begin(), received.bytes.end(), '\n'), total);
    EXPECT_EQ(received.bytes, expected);
    EXPECT_TRUE(received.closed);
}

// A decision the delegate holds open keeps only its own connection waiting: the others are
// served meanwhile, and the waiting one is read only once accepted.
TEST_F(ListenerTest, AHeldTrustDecisionHoldsUpNoOtherConnection) {
    auto listener = start();
    ReleaseHeldDecisions release{delegate};
    UniqueFd open = connectRaw(socket);
    sendAll(open.get(), requestLine("ping"));
    // Shows that this connection is past its own decision, so the hold below can only catch the
    // next one.
    ASSERT_EQ(readLines(open.get(), 1), std::vector<std::string>{R"({"reply":null})"});

    delegate.hold(1);
    UniqueFd waiting = connectRaw(socket);
    // These bytes sit in the socket until the decision is made. They must be neither lost nor
    // acted on early.
    sendAll(waiting.get(), requestLine("fail:waited"));  // before its decision
    ASSERT_TRUE(eventually([&] { return delegate.heldNow() == 1; }));

    sendAll(open.get(), requestLine("fail:served"));
    EXPECT_EQ(readLines(open.get(), 1), std::vector<std::string>{R"({"reply":"served"})"});
    UniqueFd later = connectRaw(socket);
    sendAll(later.get(), requestLine("fail:later"));
    EXPECT_EQ(readLines(later.get(), 1), std::vector<std::string>{R"({"reply":"later"})"});
    EXPECT_EQ(delegate.heldNow(), 1) << "the decision was not held while the others were served";
    // The three are the first ping, "served" and "later"; "waited" would have made it four.
    EXPECT_EQ(delegate.commandCount(), 3u) << "the waiting connection was read before its decision";

    delegate.releaseOne();
    EXPECT_EQ(readLines(waiting.get(), 1), std::vector<std::string>{R"({"reply":"waited"})"});

    // Refused after waiting: closed unread and unanswered, like any refused connection.
    delegate.hold(1);
    UniqueFd refused = connectRaw(socket);
    sendAll(refused.get(), requestLine("ping"));
    ASSERT_TRUE(eventually([&] { return delegate.heldNow() == 1; }));
    // Changed while the decision is held and before it is released, so the held decision is the
    // one that sees it.
    delegate.decision = FakeDelegate::Decision::refuse;
    delegate.releaseOne();
    const Received received = readUntilClosed(refused.get());
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
    // "waited" brought the count to four, and the refused ping must not add to it.
    EXPECT_EQ(delegate.commandCount(), 4u);
}

// A flood of new connections runs at most the bounded number of decisions at once, each in
// turn, and every one is decided in the end.
TEST_F(ListenerTest, DecisionsInFlightAreBounded) {
    constexpr int clients = 5;
    auto listener = start(ListenerLimits{.maxDecisionsInFlight = 2});
    ReleaseHeldDecisions release{delegate};
    // Holds as many decisions as there are clients, so none can slip through and hide an overrun
    // of the limit.
    delegate.hold(clients);
    std::vector<UniqueFd> held;
    for (int i = 0; i < clients; ++i) {
        held.push_back(connectRaw(socket));
        sendAll(held.back().get(), requestLine("ping"));
    }
    ASSERT_TRUE(eventually([&] { return delegate.heldNow() == 2; }));
    for (int started = 2; started < clients; ++started) {
        // With two held, the other three clients must not have been offered yet. Each release lets
        // exactly one more start, so the count goes 2, 3, 4, 5 over three rounds.
        EXPECT_EQ(delegate.offeredCount(), static_cast<std::size_t>(started));
        delegate.releaseOne();
        ASSERT_TRUE(eventually([&] { return delegate.offeredCount() == started + 1u; }));
    }
    delegate.releaseAll();
    for (auto& client : held)
        EXPECT_EQ(readLines(client.get(), 1), std::vector<std::string>{R"({"reply":null})"});
    std::lock_guard lock(delegate.mutex);
    // The peak catches a brief overlap that the checks between releases could miss.
    EXPECT_EQ(delegate.mostInFlight, 2);
}

// A reply given on another thread that the socket cannot take at once (the client reads only
// after it was given) is finished by the loop.
TEST_F(ListenerTest, AReplyLargerThanTheSocketTakesArrivesWhole) {
    // 4 MiB, meant to be far more than the socket takes in one go while the client is not reading.
    const std::string text(4 << 20, 'x');
    std::atomic<bool> replied{false};
    std::thread answering;
    delegate.answer = [&](std::string command, Reply reply) {
        // The second request is answered at once on the listener's thread, yet its reply has to
        // wait behind the large one.
        if (auto failure = failureAsked(command)) return reply(std::move(failure));
        answering = std::thread([&, reply] {
            reply(text);
            replied = true;
        });
    };
    auto listener = start();
    UniqueFd client = connectRaw(socket);
    sendAll(client.get(), requestLine("ping") + requestLine("fail:next"));
    // Nothing has been read so far, so this also shows that giving a reply returns without waiting
    // for the client.
    ASSERT_TRUE(eventually([&] { return replied.load(); }));
    answering.join();
    const auto lines = readLines(client.get(), 2);
    ASSERT_EQ(lines.size(), 2u);
    // The 12 extra bytes are the 10 of {"reply":" and the 2 that close the string and the object.
    EXPECT_EQ(lines[0].size(), text.size() + 12);
    EXPECT_TRUE(lines[0] == R"({"reply":")" + text + "\"}");
    EXPECT_EQ(lines[1], R"({"reply":"next"})");
}

TEST_F(ListenerTest, ExactReplyBytesForSuccessAndFailure) {
    auto listener = start();
    UniqueFd client = connectRaw(socket);
    sendAll(client.get(), requestLine("ping") + requestLine("fail:不支持的网络助手操作"));
    const auto lines = readLines(client.get(), 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"reply":null})");
    EXPECT_EQ(lines[1], R"({"reply":"不支持的网络助手操作"})");
}

TEST_F(ListenerTest, LinesThatAreNotRequestsEndTheConnectionWithoutAReply) {
    auto listener = start();
    const std::string prefix = R"({"interface":"MarrowlinkProxyHelperProtocol",)";
    // Valid JSON with the right names, so only its length can be the cause. The command alone
    // fills the 64 KiB limit, and the rest of the object pushes the line past it.
    const std::string oversized =
        R"({"interface":"MarrowlinkProxyHelperProtocol","selector":"request:withReply:",)"
        R"("command":")" +
        std::string(64 * 1024, 'x') + "\"}\n";
    // One byte over the limit with no line feed: the service must give up without waiting for the
    // end of the line.
    const std::string noNewlineOverLimit(64 * 1024 + 1, ' ');
    // Cases that contain a zero byte are built with an explicit length, because a plain literal
    // would be cut off at that byte.
    const std::string cases[] = {
        "not json\n",
        "\n",
        "[1,2,3]\n",
        "\"ping\"\n",
        "null\n",
        "{}\n",
        prefix + R"("selector":"request:withReply:"})"
                 "\n",
        prefix + R"("selector":"request:withReply:","command":5})"
                 "\n",
        prefix + R"("selector":"request:withReply:","command":null})"
                 "\n",
        R"({"interface":"OtherProtocol","selector":"request:withReply:","command":"ping"})"
        "\n",
        prefix + R"("selector":"request:","command":"ping"})"
                 "\n",
        prefix + R"("command":"ping"})"
                 "\n",
        prefix + "\"selector\":\"request:withReply:\",\"command\":\"\xff\xfe\"}\n",
        prefix + R"("selector":"request:withReply:","command":"ping"} trailing)"
                 "\n",
        prefix + R"("selector":"request:withReply:","command":"ping"})" + std::string("\0x\n", 3),
        std::string("\0", 1) + prefix +
            R"("selector":"request:withReply:","command":"ping"})"
            "\n",
        std::string(100000, '[') + "\n",
        oversized,
        noNewlineOverLimit,
    };
    // Each case needs its own connection, since a bad line ends the one it came on.
    for (const std::string& line : cases) {
        UniqueFd client = connectRaw(socket);
        sendAll(client.get(), line);
        const Received received = readUntilClosed(client.get());
        EXPECT_TRUE(received.closed) << line.substr(0, 80);
        EXPECT_EQ(received.bytes, "") << line.substr(0, 80);
    }
    EXPECT_EQ(delegate.commandCount(), 0u);
    ServiceConnection client(socket);
    EXPECT_EQ(client.request("ping"), std::nullopt);
}

TEST_F(ListenerTest, ALineOfExactlyTheLimitIsStillARequest) {
    auto listener = start();
    std::string line = requestLine("ping");
    // The limit leaves out the line feed. "ping" gives 94 bytes without it, so 65442 spaces after
    // the opening brace make 65536, and the line feed brings the whole to 65537.
    line.insert(1, 64 * 1024 - (line.size() - 1), ' ');  // JSON whitespace pads it
    ASSERT_EQ(line.size(), 64u * 1024 + 1);
    UniqueFd client = connectRaw(socket);
    sendAll(client.get(), line);
    EXPECT_EQ(readLines(client.get(), 1), std::vector<std::string>{R"({"reply":null})"});
}

TEST_F(ListenerTest, TruncatedLastLineIsDroppedButEarlierRequestsAreAnswered) {
    auto listener = start();
    UniqueFd client = connectRaw(socket);
    const std::string full = requestLine("ping");
    // Thirty bytes end inside the interface name with no line feed, so the rest can never become a
    // request once the sending side is shut down.
    sendAll(client.get(), full + full.substr(0, 30));
    ::shutdown(client.get(), SHUT_WR);
    const Received received = readUntilClosed(client.get());
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "{\"reply\":null}\n");
    EXPECT_EQ(delegate.commandCount(), 1u);
}

TEST_F(ListenerTest, VanishedClientsCostOnlyTheirReplies) {
    std::vector<std::thread> late;
    std::mutex mutex;
    delegate.answer = [&](std::string, Reply reply) {
        // Guards the vector, which is filled on the listener's thread and emptied by the test.
        std::lock_guard lock(mutex);
        late.emplace_back([reply] {
            std::this_thread::sleep_for(20ms);
            reply(std::string("too late"));
        });
    };
    auto listener = start();
    for (int i = 0; i < 20; ++i) {
        UniqueFd client = connectRaw(socket);
        sendAll(client.get(), requestLine("ping"));
    }  // each client is gone before its reply
    ASSERT_TRUE(eventually([&] { return delegate.commandCount() == 20; }));
    delegate.answer = [](std::string, Reply reply) { reply(std::nullopt); };
    {
        std::lock_guard lock(mutex);
        for (auto& t : late)
            t.join();
    }
    ServiceConnection client(socket);
    EXPECT_EQ(client.request("ping"), std::nullopt);
}

TEST_F(ListenerTest, SilentAndNonReadingClientsHoldUpNobody) {
    delegate.answer = [](std::string command, Reply reply) {
        // Large error texts fill the reply path quickly, so the flooder runs into the output bound
        // early.
        reply(failureAsked(command).value_or(std::string(1024, 'e')));
    };
    auto listener = start();
    UniqueFd silent = connectRaw(socket);

    // A client that floods requests and never reads its replies: the service stops reading from
    // it instead of buffering without end.
    UniqueFd flooder = connectRaw(socket);
    ::fcntl(flooder.get(), F_SETFL, O_NONBLOCK);
    const std::string line = requestLine("ping");
    std::size_t sent = 0;
    for (int i = 0; i < 20000; ++i) {
        // The socket is non-blocking, so a full buffer makes send fail and ends the loop. That
        // happens once the service has stopped reading.
        if (::send(flooder.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size()))
            break;
        ++sent;
    }
    std::this_thread::sleep_for(200ms);
    // Some requests that were sent must still be waiting in the socket. Equality would mean that
    // the service had read everything in spite of the unread replies.
    EXPECT_LT(delegate.commandCount(), sent);

    ServiceConnection client(socket);
    EXPECT_EQ(client.request("fail:x"), "x");
}

TEST_F(ListenerTest, ConnectionsPastTheBoundAreClosedAtOnce) {
    auto listener = start(ListenerLimits{.maxConnections = 3});
    std::vector<UniqueFd> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectRaw(socket));
        sendAll(held.back().get(), requestLine("ping"));
        ASSERT_EQ(readLines(held.back().get(), 1).size(), 1u);  // served, so counted
    }
    // Repeated ten times, so that a rejected connection which wrongly kept a slot or disturbed the
    // held ones would show.
    for (int i = 0; i < 10; ++i) {
        UniqueFd extra = connectRaw(socket);
        const Received received = readUntilClosed(extra.get());
        EXPECT_TRUE(received.closed);
        EXPECT_EQ(received.bytes, "");
    }
    // The listener learns of these closes on its own thread some time later, which is why the next
    // ping is retried.
    held.clear();
    // Once the held connections are gone there is room again.
    EXPECT_TRUE(eventually([&] { return pingAnswered(socket); }));
}

// Other users connecting and closing without pause, from several processes, take nothing from
// the user the service is for: every one of that user's pings is answered.
TEST_F(ListenerTest, OtherUsersFloodingConnectionsCrowdOutNobody) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the flood runs as another user";
    constexpr uid_t kOther = 4242;
    constexpr int kFlooders = 8, kPings = 100;
    // Other users need search permission on the directory to reach the socket inside it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
    delegate.onlyUser = ::geteuid();
    // Built before the forks, so the children only connect and do not have to work out the address
    // in their loop.
    const sockaddr_un address = platform::ipc::socketAddress(socket);

    Pipe go, started;
    std::vector<std::unique_ptr<ChildAs>> flood;
    for (int i = 0; i < kFlooders; ++i)
        flood.push_back(std::make_unique<ChildAs>(kOther, [&] {
            // The child drops its inherited write end. Otherwise the read below would never see
            // the end of the pipe, even after the test closes its own copy.
            go.write.reset();
            char byte;
            if (::read(go.read.get(), &byte, 1) != 0) return 1;
            // Only the first connection is reported, and only if it succeeded, so the test gets
            // one byte from each process. The loop has no exit; the destructor of ChildAs ends it.
            for (bool first = true;; first = false) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                        0 &&
                    first)
                    started.signal();
                ::close(fd);
            }
        }));
    // Started after the forks, so the children do not copy a process that already has the
    // listener's threads.
    auto listener = start();
    go.write.reset();
    // Eight bytes mean that all eight processes have connected once, so the pings run against a
    // flood under way.
    ASSERT_TRUE(started.await(kFlooders));

    int answered = 0;
    for (int i = 0; i < kPings; ++i)
        answered += pingAnswered(socket);
    std::printf("[ figure   ] %d of %d pings answered under a flood of %d processes\n", answered,
                kPings, kFlooders);
    EXPECT_EQ(answered, kPings);
}

// However trusted, one user holds at most its share of the slots, so another (root, say) still
// gets in; a user's slots come back when its connections end or are refused.
TEST_F(ListenerTest, NoOneUserTakesEverySlot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: connects as another user";
    constexpr uid_t kUser = 4242;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
    Pipe go, ready, done;
    ChildAs user(kUser, [&] {
        go.write.reset();
        ready.read.reset();
        done.write.reset();
        char byte;
        if (::read(go.read.get(), &byte, 1) != 0) return 1;
        std::vector<UniqueFd> held;
        for (int i = 0; i < 2; ++i) {
            held.push_back(connectRaw(socket));
            sendAll(held.back().get(), requestLine("ping"));
            // A reply proves that the connection was accepted and holds a slot before the next one
            // is tried.
            if (readLines(held.back().get(), 1).size() != 1) return 2;
        }
        // The third connection exceeds this user's share of two while two of the four slots are
        // still free, so only the per-user limit can close it.
        UniqueFd extra = connectRaw(socket);
        const Received received = readUntilClosed(extra.get());
        if (!received.closed || !received.bytes.empty()) return 3;
        // Sent while both connections are still open. They stay so until the test closes its end
        // of `done`, which keeps two slots taken during the checks for root.
        ready.signal();
        [[maybe_unused]] ssize_t n = ::read(done.read.get(), &byte, 1);  // until the test is done
        return 0;
    });
    auto listener = start(ListenerLimits{.maxConnections = 4, .maxConnectionsPerUser = 2});
    go.write.reset();
    ASSERT_TRUE(ready.await());

    // The other user holds two of the four slots; root gets the other two, and no more.
    std::vector<std::unique_ptr<ServiceConnection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<ServiceConnection>(socket));
        EXPECT_EQ(held.back()->request("ping"), std::nullopt);
    }
    UniqueFd extra = connectRaw(socket);
    EXPECT_TRUE(readUntilClosed(extra.get()).closed);
    // Closing the last write end ends the child's read, so it exits with 0. Statuses 1 to 3 name
    // the step in its body that failed.
    done.write.reset();
    EXPECT_EQ(user.wait(), 0);

    // Slots come back when connections end, and refused ones never keep theirs.
    held.clear();
    ASSERT_TRUE(eventually([&] { return pingAnswered(socket); }));
    delegate.decision = FakeDelegate::Decision::refuse;
    // Five refusals are more than the two slots a user has, so slots that leaked would leave no
    // room for the two connections below.
    for (int i = 0; i < 5; ++i) {
        ServiceConnection refused(socket);
        EXPECT_THROW(refused.request("ping"), NoReplyError);
    }
    delegate.decision = FakeDelegate::Decision::accept;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<ServiceConnection>(socket));
        EXPECT_EQ(held.back()->request("ping"), std::nullopt);
    }
}

TEST_F(ListenerTest, ReplacesAStaleSocketButNeverALiveServiceOrAPlainFile) {
    {
        // A socket file whose listener died.
        UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        // Bound but never listening. Closing the descriptor does not remove the file, so the path
        // is left with nobody to answer on it.
        ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    {
        auto listener = start();
        try {
            // It has to fail in the constructor, before resume(), and must leave the first
            // listener's file and service as they were.
            Listener second(socket, delegate);
            ADD_FAILURE() << "a second listener took a live service's path";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EADDRINUSE);
        }
        ServiceConnection client(socket);
        EXPECT_EQ(client.request("ping"), std::nullopt);
    }
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the listener's own socket file stays";

    // The listener above has removed its socket, so this creates an ordinary file at the same
    // path. The content is read back to show that the failed attempt left it alone.
    std::ofstream(socket) << "keep";
    EXPECT_THROW(Listener(socket, delegate), std::system_error);
    std::ifstream file(socket);
    std::string content;
    file >> content;
    EXPECT_EQ(content, "keep");
}

// systemd hands the listening socket over as descriptor 3 with LISTEN_PID and LISTEN_FDS set.
// The child serves on the socket it was given; binding the path itself would fail, since the
// given socket is live there.
TEST_F(ListenerTest, UsesTheSocketSystemdPassesForThePath) {
    UniqueFd passed(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(passed.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Connections can queue from here on, so a listener that tried to bind this path would find it
    // live.
    ASSERT_EQ(::listen(passed.get(), 8), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 1;
        try {
            // Descriptors passed by systemd start at 3. The process ID has to be set in the child,
            // since LISTEN_PID names the process that the sockets are meant for.
            if (::dup2(passed.get(), 3) != 3) ::_exit(2);
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            ::setenv("LISTEN_FDS", "1", 1);
            Listener listener(socket, delegate);
            listener.resume();
            ServiceConnection client(socket);
            // Also requires LISTEN_FDS to be gone, so that programs started later do not take the
            // descriptors for their own. Status 1 means a wrong reply or a variable left behind, 2
            // a failed dup2 and 3 an exception.
            if (client.request("fail:served") == "served" && !std::getenv("LISTEN_FDS")) status = 0;
        } catch (...) {
            status = 3;
        }
        ::_exit(status);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ListenerTest, ClientReportsNoReplyWhenNothingListens) {
    EXPECT_THROW(ServiceConnection{socket}, NoReplyError);
    // Longer than sun_path can hold, which is 108 bytes on Linux. The client must report this as
    // no reply too, not as a different kind of exception.
    EXPECT_THROW(ServiceConnection{dir.path() / std::string(200, 'x')}, NoReplyError);
}

TEST_F(ListenerTest, RepliesAfterTheListenerIsGoneAreDropped) {
    std::vector<Reply> held;
    std::mutex mutex;
    delegate.answer = [&](std::string, Reply reply) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(reply));
    };
    auto listener = start();
    UniqueFd client = connectRaw(socket);
    sendAll(client.get(), requestLine("ping"));
    ASSERT_TRUE(eventually([&] { return delegate.commandCount() == 1; }));
    // The request has been taken and is unanswered, so the listener is destroyed while a reply is
    // still owed. `held` is declared earlier and keeps that reply callable.
    listener.reset();
    std::lock_guard lock(mutex);
    held.front()(std::nullopt);  // must neither crash nor write anywhere
    const Received received = readUntilClosed(client.get());
    EXPECT_TRUE(received.closed);
    EXPECT_EQ(received.bytes, "");
}

TEST_F(ListenerTest, PythonClientSpeaksTheWireFormat) {
    auto listener = start();
    // WIRE_CLIENT_SCRIPT must be a string literal, since it is joined to its neighbours at compile
    // time. The single quotes keep the shell from splitting the text with spaces into several
    // arguments.
    const std::string commandLine = "python3 '" WIRE_CLIENT_SCRIPT "' '" + socket.string() +
                                    "' ping 'fail:另一 Marrowlink 实例正在使用系统代理' ping";
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    // The script prints one line per command, "ok" for success or the error text. An error reply
    // must not end the run: the third command still gets its answer, and the exit status is 0.
    EXPECT_EQ(output, "ok\n另一 Marrowlink 实例正在使用系统代理\nok\n");
}

}  // namespace
