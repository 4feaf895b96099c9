// marrowlink-helperctl and a client in another language, against a Helper with a fake store
// served on a real socket.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ipc/service.h"
#include "platform/process/environment.h"
#include "service/helper.h"
#include "service/tests/fake_preferences.h"
#include "tools/helperctl/tests/child.h"

namespace {

using namespace std::chrono_literals;
using helperctl::testing::Child;

// A private directory per test: the socket lives there.
platform::process::ScratchDirectory scratch() {
    static int serial = 0;
    return platform::process::ScratchDirectory(
        platform::process::temporaryDirectory(),
        "helperctl-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
}

// Runs the tool as a child against a Helper that lives in the test process. Tests steer the trust
// check through untrustedPids and refuseEveryone, under `mutex`. The order of the members matters:
// the paths build on dir, the helper takes preferences and running, and the listener comes last,
// so it is destroyed before the helper it was given.
class HelperctlTest : public ::testing::Test {
  protected:
    HelperctlTest() { listener->resume(); }

    Child::Result run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {HELPERCTL, "--socket", socket.string()});
        return Child(arguments).finish();
    }

    // Reads the session on the helper's own queue, where the tests also run monitorTick(), so the
    // copy is not taken in the middle of a change there.
    Helper::Session session() {
        Helper::Session copy;
        helper.queue().sync([&] { copy = helper.session(); });
        return copy;
    }

    // The pid is recorded before the verdict, so a refused client shows up too, and an empty
    // seenPids means that no client got as far as the trust check.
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
    std::filesystem::path running = dir.path() / "run" / "proxies.plist";
    // The port check turns down 8311 alone, which gives one port for the not-ready reply while the
    // others pass it.
    Helper helper{preferences, [this](pid_t pid, uid_t) { return isTrusted(pid); },
                  [](std::int64_t port, uid_t) { return port != 8311; }, running};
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

TEST_F(HelperctlTest, NoReplyExitsWith69AndARefusalSaysSo) {
    {
        std::lock_guard lock(mutex);
        refuseEveryone = true;
    }
    // The helper closes a refused connection without a word; that is what the user is told,
    // for one command and for a session's first.
    Child command({HELPERCTL, "--socket", socket.string(), "ping"});
    Child session({HELPERCTL, "--socket", socket.string()});
    session.write("ping\n");
    for (Child* client : {&command, &session}) {
        const auto refused = client->finish();
        EXPECT_EQ(refused.status, 69);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(
            refused.err.starts_with("marrowlink-helperctl: the helper refused this "
                                    "program: it closed the connection without answering"))
            << refused.err;
        EXPECT_NE(refused.err.find("journalctl -u marrowlink-network-helper"), std::string::npos);
    }

    auto unreachable = Child({HELPERCTL, "--socket", (dir.path() / "none.sock").string(), "ping"});
    const auto result = unreachable.finish();
    EXPECT_EQ(result.status, 69);
    EXPECT_NE(result.err.find("no reply from the helper: cannot reach the helper at "),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("refused"), std::string::npos) << result.err;
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{});
}

TEST_F(HelperctlTest, CommandsTheHelperWouldRefuseAreNeverSent) {
    const std::pair<const char*, const char*> cases[] = {
        {"enable:8313", "port 8313 is outside 8303 to 8312, the ports the helper accepts"},
        {"enable:8302", "port 8302 is outside 8303 to 8312"},
        {"enable:0", "port 0 is outside 8303 to 8312"},
        {"enable:65536", "port 65536 is outside 8303 to 8312"},
        {"enable:08303", "enable takes a port in plain decimal, 8303 to 8312: enable:08303"},
        {"enable:+8303", "enable takes a port in plain decimal"},
        {"enable:", "enable takes a port in plain decimal"},
        {"enable:8303 ", "enable takes a port in plain decimal"},
        {"enable:99999999999999999999", "enable takes a port in plain decimal"},
        {"Enable", "unknown command: Enable (ping, enable[:PORT] or restore)"},
        {"enable8303", "unknown command: enable8303"},
        {"pingg", "unknown command: pingg"},
        {"", "unknown command:  (ping"},
    };
    for (const auto& [command, reason] : cases) {
        SCOPED_TRACE(command);
        const auto result = run({command});
        EXPECT_EQ(result.status, 64);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with(std::string("marrowlink-helperctl: ") + reason))
            << result.err;
        EXPECT_NE(result.err.find("usage: marrowlink-helperctl"), std::string::npos);
    }
    // In a session each is answered in its place, unsent, and the session goes on.
    Child client({HELPERCTL, "--socket", socket.string()});
    client.write("enable:8313\nping\n");
    EXPECT_EQ(client.readLine(),
              "marrowlink-helperctl: port 8313 is outside 8303 to 8312, the ports the helper "
              "accepts");
    EXPECT_EQ(client.readLine(), "ok");
    EXPECT_EQ(client.finish().status, 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seenPids.size(), 1u) << "only the session's ping reached the helper";
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{});
}

TEST_F(HelperctlTest, UsageErrorsExitWith64AndContactNothing) {
    const std::string s = socket.string(), state = running.string();
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--socket"},
             {"ping", "restore"},
             {"--socket", s, "--help2"},
             {"--socket", s, "-x", "ping"},
             {"--socket", s, "ping", "--verbose"},
             {"--socket", s, "-"},
             {"--socket=" + s, "ping"},
             {"--socket", s, "--socket", s, "ping"},
             {"--socket", s, "--json", "ping"},
             {"--socket", s, "--state", state, "restore"},
             {"status", "--state"},
             {"status", "--state", state, "--state", state},
             {"status", "--all"},
             {"status", "ping"},
         }) {
        std::vector<std::string> argv{HELPERCTL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = Child(argv).finish();
        const std::string shown = ::testing::PrintToString(arguments);
        EXPECT_EQ(result.status, 64) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_TRUE(result.err.starts_with("marrowlink-helperctl: ")) << shown << result.err;
        EXPECT_NE(result.err.find("usage: marrowlink-helperctl"), std::string::npos) << shown;
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(seenPids, std::set<pid_t>{}) << "a usage error reached the helper";
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{});
}

TEST_F(HelperctlTest, HelpAndVersionAreAnsweredWithoutTheHelper) {
    // Help wins over a command given before it: restore --help prints the text and restores
    // nothing.
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--socket", socket.string(), "--help"}, {"restore", "--help"}}) {
        std::vector<std::string> argv{HELPERCTL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = Child(argv).finish();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        for (const char* text :
             {"usage: marrowlink-helperctl [--socket PATH] COMMAND\n", "\n  ping ",
              "\n  enable[:PORT] ", "\n  restore ", "\n  status ", "\n  --socket PATH ",
              "\n  --json ", "\n  --state FILE ", "\n  --version ", "Exit status"})
            EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
    const auto version = Child({HELPERCTL, "--version"}).finish();
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("marrowlink-helperctl ") + PROJECT_VERSION_TEXT + "\n");
    EXPECT_EQ(version.err, "");
    std::lock_guard lock(mutex);
    EXPECT_EQ(seenPids, std::set<pid_t>{}) << "--help reached the helper";
}

TEST_F(HelperctlTest, StatusShowsTheSessionTheHelperPublished) {
    auto status = [&] {
        return Child({HELPERCTL, "status", "--state", running.string()}).finish();
    };
    Child client({HELPERCTL, "--socket", socket.string()});
    client.write("enable:8305\n");
    // Waiting for the reply puts the status run after the enable; without it the file might still
    // show the state before.
    ASSERT_EQ(client.readLine(), "ok");
    auto shown = status();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Owner: uid " + std::to_string(::geteuid()) + ", pid " +
                             std::to_string(client.pid()) + ", port 8305\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("Restore owed: no\n"), std::string::npos) << shown.out;

    // The client ends without restoring; the restore fails once, and is owed until a tick
    // succeeds.
    ASSERT_EQ(client.finish().status, 0);
    helper.queue().sync([&] { preferences->failingRestores = 1; });
    helper.queue().sync([&] { helper.monitorTick(); });
    shown = status();
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(shown.out.find("Restore owed: yes\n"), std::string::npos) << shown.out;
    helper.queue().sync([&] { helper.monitorTick(); });
    shown = status();
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find("Owner: none\nRestore owed: no\n"), std::string::npos) << shown.out;
}

TEST_F(HelperctlTest, StatusSaysTheHelperThatPublishedRuns) {
    helper.startMonitoring();  // publishes its process with the start-up state
    helper.queue().sync([] {});
    const auto shown = Child({HELPERCTL, "status", "--state", running.string()}).finish();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with("Helper: running (pid " + std::to_string(::getpid()) + ")\n"))
        << shown.out;
}

TEST_F(HelperctlTest, StandardInputSessionOwnsTheProxyUntilItEnds) {
    Child client({HELPERCTL, "--socket", socket.string()});
    client.write("ping\nenable:8305\nbogus\n");
    EXPECT_EQ(client.readLine(), "ok");
    EXPECT_EQ(client.readLine(), "ok");
    EXPECT_EQ(client.readLine(),
              "marrowlink-helperctl: unknown command: bogus (ping, enable[:PORT] or restore)");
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
    // It had answered before: not a refusal.
    EXPECT_TRUE(result.err.starts_with(
        "marrowlink-helperctl: no reply from the helper: the helper closed the connection"))
        << result.err;
}

TEST_F(HelperctlTest, PythonClientGetsTheSameReplies) {
    // One process sends the five commands, so the first restore comes from the session's owner;
    // the second finds no session and still reaches the store. The refusal of 8313 leaves the
    // script's exit status at 0.
    Child python({"python3", WIRE_CLIENT_SCRIPT, socket.string(), "ping", "enable:8304",
                  "enable:8313", "restore", "restore"});
    const auto result = python.finish();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ok\nok\n不支持的网络助手操作\nok\nok\n");
    EXPECT_EQ(preferences->calls(),
              (std::vector<std::string>{"enable:8304", "restore", "restore"}));
}

}  // namespace
