// marrowlink-helperctl and a client in another language, against a Helper with a fake store
// served on a real socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/fd.h"
#include "platform/ipc/service.h"
#include "platform/process/environment.h"
#include "service/helper.h"
#include "service/tests/fake_preferences.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// A child process with its standard streams on pipes; killed and reaped if still running.
class Child {
  public:
    explicit Child(std::vector<std::string> arguments) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int failed = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_.reset(in[1]);
        stdout_.reset(out[0]);
        stderr_.reset(err[0]);
        if (failed) throw std::runtime_error("spawn " + arguments[0]);
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }
    void write(const std::string& text) {
        ASSERT_EQ(::write(stdin_.get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    }
    void closeInput() { stdin_.reset(); }

    // One line of standard output (bounded wait), without its line feed.
    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::size_t end;
        while ((end = outBuffer_.find('\n')) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            if (!readSome(stdout_, outBuffer_)) break;
        }
        if (end == std::string::npos) return "<no line>";
        std::string line = outBuffer_.substr(0, end);
        outBuffer_.erase(0, end + 1);
        return line;
    }

    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    // Closes standard input, collects the rest of the output and reaps the child.
    Result finish() {
        closeInput();
        Result result{-1, outBuffer_, ""};
        while (readSome(stdout_, result.out)) {
        }
        while (readSome(stderr_, result.err)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

  private:
    static bool readSome(UniqueFd& fd, std::string& into) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    UniqueFd stdin_, stdout_, stderr_;
    std::string outBuffer_;
};

// A private directory per test: the socket lives there.
platform::process::ScratchDirectory scratch() {
    static int serial = 0;
    return platform::process::ScratchDirectory(
        platform::process::temporaryDirectory(),
        "helperctl-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
}

class HelperctlTest : public ::testing::Test {
  protected:
    HelperctlTest() { listener->resume(); }

    Child::Result run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {HELPERCTL, "--socket", socket.string()});
        return Child(arguments).finish();
    }

    Helper::Session session() {
        Helper::Session copy;
        helper.queue().sync([&] { copy = helper.session(); });
        return copy;
    }

    bool isTrusted(pid_t pid) {
        std::lock_guard lock(mutex);
        seenPids.insert(pid);
        return !untrustedPids.count(pid) && !refuseEveryone;
    }

    platform::process::ScratchDirectory dir = scratch();
    std::filesystem::path socket = dir.path() / "helper.sock";
    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    std::mutex mutex;
    std::set<pid_t> seenPids, untrustedPids;
    bool refuseEveryone = false;
    Helper helper{preferences, [this](pid_t pid, uid_t) { return isTrusted(pid); },
                  [](std::int64_t port, uid_t) { return port != 8311; }};
    std::unique_ptr<platform::ipc::Listener> listener =
        std::make_unique<platform::ipc::Listener>(socket, helper);
};

TEST_F(HelperctlTest, OneCommandPerRunWithTheHelpersExactReplies) {
    struct Case {
        const char* command;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {"ping", 0, ""},
        {"enable:8311", 1, "本地代理尚未就绪，请重新连接\n"},
        {"enable:8313", 1, "不支持的网络助手操作\n"},
        {"Enable", 1, "不支持的网络助手操作\n"},
        {"enable:8304", 0, ""},
        // The enabling process has exited, but no tick has noticed yet: the session is its.
        {"enable", 1, "另一 Marrowlink 实例正在使用系统代理\n"},
        {"restore", 1, "不能修改其他用户的代理会话\n"},
    };
    for (const Case& c : cases) {
        const auto result = run({c.command});
        EXPECT_EQ(result.status, c.status) << c.command;
        EXPECT_EQ(result.err, c.err) << c.command;
        EXPECT_EQ(result.out, "") << c.command;
    }
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{"enable:8304"});
    // The owner is gone (and reaped): the tick restores, and anyone may restore again.
    helper.queue().sync([&] { helper.monitorTick(); });
    EXPECT_EQ(session(), Helper::Session{});
    EXPECT_EQ(run({"restore"}).status, 0);
    EXPECT_EQ(preferences->count("restore"), 2u);
}

TEST_F(HelperctlTest, NoReplyExitsWith69) {
    {
        std::lock_guard lock(mutex);
        refuseEveryone = true;
    }
    const auto refused = run({"ping"});
    EXPECT_EQ(refused.status, 69);
    EXPECT_NE(refused.err, "");
    EXPECT_EQ(refused.out, "");

    auto unreachable = Child({HELPERCTL, "--socket", (dir.path() / "none.sock").string(), "ping"});
    const auto result = unreachable.finish();
    EXPECT_EQ(result.status, 69);
    EXPECT_NE(result.err, "");
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{});
}

TEST_F(HelperctlTest, UsageErrorsExitWith64) {
    for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
             {HELPERCTL, "--socket"}, {HELPERCTL, "ping", "restore"}}) {
        const auto result = Child(arguments).finish();
        EXPECT_EQ(result.status, 64);
        EXPECT_NE(result.err, "");
    }
}

TEST_F(HelperctlTest, StandardInputSessionOwnsTheProxyUntilItEnds) {
    Child client({HELPERCTL, "--socket", socket.string()});
    client.write("ping\nenable:8305\nbogus\n");
    EXPECT_EQ(client.readLine(), "ok");
    EXPECT_EQ(client.readLine(), "ok");
    EXPECT_EQ(client.readLine(), "不支持的网络助手操作");
    const pid_t owner = client.pid();
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(seenPids.count(owner)) << "the peer's pid did not come from the kernel";
    }
    EXPECT_EQ(session(), (Helper::Session{owner, ::geteuid(), 8305, false}));
    // While it runs, its session survives the monitor.
    helper.queue().sync([&] { helper.monitorTick(); });
    EXPECT_EQ(session().ownerPID, owner);

    const auto result = client.finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    helper.queue().sync([&] { helper.monitorTick(); });
    EXPECT_EQ(session(), Helper::Session{});
    EXPECT_EQ(preferences->calls(), (std::vector<std::string>{"enable:8305", "restore"}));
}

TEST_F(HelperctlTest, LostTrustIsAnsweredAndALostServiceEndsTheSessionWith69) {
    Child client({HELPERCTL, "--socket", socket.string()});
    client.write("ping\n");
    EXPECT_EQ(client.readLine(), "ok");
    {
        std::lock_guard lock(mutex);
        untrustedPids.insert(client.pid());
    }
    client.write("ping\n");
    EXPECT_EQ(client.readLine(), "网络助手拒绝了未授权客户端");

    listener.reset();  // the service goes away under the session
    client.write("ping\n");
    const auto result = client.finish();
    EXPECT_EQ(result.status, 69);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
}

TEST_F(HelperctlTest, PythonClientGetsTheSameReplies) {
    Child python({"python3", WIRE_CLIENT_SCRIPT, socket.string(), "ping", "enable:8304",
                  "enable:8313", "restore", "restore"});
    const auto result = python.finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ok\nok\n不支持的网络助手操作\nok\nok\n");
    EXPECT_EQ(preferences->calls(),
              (std::vector<std::string>{"enable:8304", "restore", "restore"}));
}

}  // namespace
