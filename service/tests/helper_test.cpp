/*
 * Drives a Helper through the same entry points a client uses and checks three results: the reply
 * text, the session it keeps and the calls that reach the fake preferences. In the fixture, ask()
 * sends a command through a ClientSession and waits for the reply, while session() and tick() run
 * on the helper's operations queue. Trust and port readiness are callbacks that read the fixture's
 * sets and maps, so a test breaks one condition, then asks or ticks. Later tests use the real
 * timer, forked processes and hand-built helpers for start-up, shutdown and process identity.
 */
#include "service/helper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "model/client_error.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signing/signer.h"
#include "platform/codesign/testing/fake_code_signing.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/fs/files.h"
#include "platform/log/testing/recording_log.h"
#include "platform/netprefs/testing/scratch_store.h"
#include "platform/proc/testing/fake_listeners.h"
#include "service/client_session.h"
#include "service/proxy_helper_constants.h"
#include "service/tests/fake_preferences.h"
#include "service/tests/helper_queue.h"

namespace {

using namespace std::chrono_literals;
using Session = Helper::Session;

// These texts are compared in full with what the client receives, so a change of wording in the
// service has to be repeated here.
const char* const untrustedText = "网络助手拒绝了未授权客户端";
const char* const notReadyText = "本地代理尚未就绪，请重新连接";
const char* const anotherOwnerText = "另一 Marrowlink 实例正在使用系统代理";
const char* const notYoursText = "不能修改其他用户的代理会话";
const char* const unsupportedText = "不支持的网络助手操作";

// Two clients of the same user, and the test process itself as a live owner.
const uid_t user = 501;
const pid_t self = ::getpid();
const pid_t other = ::getpid() + 1;  // another client; never probed for liveness

class HelperTest : public ::testing::Test {
  protected:
    // Answers the way the client would see it: no value, or the error's text.
    std::optional<std::string> ask(const std::string& command, pid_t pid = self, uid_t uid = user) {
        // A session is built for each call with the given pid and uid, so one test can speak as
        // several clients to the same helper.
        ClientSession session(helper, pid, uid);
        std::promise<std::optional<std::string>> reply;
        auto answered = reply.get_future();
        session.request(
            command, [&](std::optional<std::string> error) { reply.set_value(std::move(error)); });
        // The callback holds the local promise by reference, so ask() may not return before the
        // reply arrives: a late reply is reported here, and get() still waits for it.
        EXPECT_EQ(answered.wait_for(10s), std::future_status::ready);
        return answered.get();
    }

    // Being queued behind earlier work, this read sees the state left by whole operations, not one
    // halfway through.
    Session session() { return sessionOf(helper); }

    void tick() { tickOf(helper); }

    // Shared with the helper, so a test can script failures and read the recorded calls while the
    // helper uses the same object.
    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    std::set<pid_t> untrusted;
    // Ports where the asking user's own local proxy listens, and ports taken by another user's
    // listener (which a connection there reaches instead).
    std::set<std::int64_t> readyPorts{8303, 8304, 8305, 8310, 8312};
    // Maps a port to the uid that listens there. It is looked up before readyPorts, so a port in
    // both counts as the other user's.
    std::map<std::int64_t, uid_t> otherListeners;
    // Atomic because the trust callback can run on another thread than the test that resets and
    // reads it.
    std::atomic<int> trustAsked{0};
    // Touched on the operations queue only.
    std::vector<std::int64_t> portsProbed;
    std::vector<uid_t> ownersProbed;
    platform::netprefs::testing::ScratchStore scratch;  // the running state goes here, not /run
    std::shared_ptr<platform::log::testing::RecordingLog> log =
        std::make_shared<platform::log::testing::RecordingLog>();
    // Declared last on purpose: its arguments and callbacks use the members above, so they must be
    // built before it and destroyed after it.
    Helper helper{preferences,
                  [this](pid_t pid, uid_t uid) {
                      ++trustAsked;
                      // The uid bound lets 501 pass and refuses 500, whatever the pid; the set
                      // then refuses single processes.
                      return uid >= 501 && !untrusted.count(pid);
                  },
                  [this](std::int64_t port, uid_t owner) {
                      // Recorded before the answer is worked out, so refused probes are counted as
                      // well.
                      portsProbed.push_back(port);
                      ownersProbed.push_back(owner);
                      platform::proc::testing::FakeLoopbackListeners listeners;
                      const auto port16 = static_cast<std::uint16_t>(port);
                      if (auto found = otherListeners.find(port); found != otherListeners.end())
                          listeners.listen(port16, found->second);
                      else if (readyPorts.count(port))
                          listeners.listen(port16, owner);
                      // Only the listener table is faked; the ownership decision is the platform's
                      // own function, so the tests cover its rule on whose listener counts as
                      // ready.
                      return platform::proc::ownedLoopbackPortReady(listeners, port, owner);
                  },
                  scratch.paths().running,
                  nullptr,
                  log};
};

TEST_F(HelperTest, PingAndCommandsOutsideTheGrammar) {
    EXPECT_EQ(ask("ping"), std::nullopt);
    // Matching is exact: case, spaces, signs and leading zeros matter, though a lenient number
    // parser would read "08303" or "+8303" as 8303. 8302 and 8313 are refused for their value,
    // while 8303 and 8312 are accepted in other tests.
    const char* const unsupported[] = {
        "",
        "Ping",
        "ping ",
        " enable",
        "enable ",
        "Enable",
        "ENABLE",
        "enable:",
        "enable:8302",
        "enable:8313",
        "enable:54392",
        "enable:08303",
        "enable:+8303",
        "enable: 8303",
        "enable:-8303",
        "Restore",
        "restore ",
        "restore\n",
        "stop",
    };
    // These come from a trusted client, so the refusal can only be due to the command itself.
    for (const char* command : unsupported)
        EXPECT_EQ(ask(command), unsupportedText) << command;
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{});
    EXPECT_TRUE(portsProbed.empty());
    EXPECT_EQ(session(), Session{});
}

// "junk" gets the untrusted text, not the unsupported one, which shows that trust is decided
// before the command is parsed.
TEST_F(HelperTest, UntrustedClientIsRefusedEveryCommandAndChangesNothing) {
    untrusted.insert(other);
    for (const char* command : {"ping", "enable", "enable:8304", "restore", "junk"})
        EXPECT_EQ(ask(command, other), untrustedText) << command;
    EXPECT_EQ(ask("ping", self, 500), untrustedText);
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{});
    EXPECT_TRUE(portsProbed.empty());
    EXPECT_EQ(session(), Session{});
}

TEST_F(HelperTest, TrustIsCheckedAgainForEveryRequest) {
    EXPECT_EQ(ask("enable"), std::nullopt);
    untrusted.insert(self);
    EXPECT_EQ(ask("ping"), untrustedText);
    EXPECT_EQ(ask("restore"), untrustedText);
    // The refused restore leaves the open session as it was, even though the refused client is its
    // owner.
    EXPECT_EQ(preferences->count("restore"), 0u);
    EXPECT_EQ(session(), (Session{self, user, 8303, false}));
}

TEST_F(HelperTest, OwnerEnablesAndReEnablesOnAnotherPortThenRestores) {
    EXPECT_EQ(ask("enable"), std::nullopt);
    EXPECT_EQ(session(), (Session{self, user, 8303, false}));
    // The owner may switch ports without restoring first; the session is replaced in place, and
    // one restore at the end closes it.
    EXPECT_EQ(ask("enable:8310"), std::nullopt);
    EXPECT_EQ(session(), (Session{self, user, 8310, false}));
    EXPECT_EQ(portsProbed, (std::vector<std::int64_t>{8303, 8310}));
    EXPECT_EQ(ask("restore"), std::nullopt);
    EXPECT_EQ(session(), Session{});
    EXPECT_EQ(preferences->calls(),
              (std::vector<std::string>{"enable:8303", "enable:8310", "restore"}));
}

TEST_F(HelperTest, EnableWhileTheLocalProxyIsDownChangesNothing) {
    // 8311 is a valid port that is missing from readyPorts, so the command parses, the probe runs
    // and fails, and the preferences are never reached.
    EXPECT_EQ(ask("enable:8311"), notReadyText);
    EXPECT_EQ(portsProbed, std::vector<std::int64_t>{8311});
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{});
    EXPECT_EQ(session(), Session{});
}

TEST_F(HelperTest, AnotherUsersListenerIsNotReadyBeforeEnableAndLosesTheOwnerAfter) {
    const uid_t stranger = user + 1000;
    // The port must leave readyPorts too when a test means it to have no listener of the user's
    // own; here the stranger's entry alone decides.
    readyPorts.erase(8304);
    otherListeners[8304] = stranger;
    EXPECT_EQ(ask("enable:8304"), notReadyText);
    EXPECT_EQ(session(), Session{});
    otherListeners[8304] = 0;  // root's listener may serve anyone
    EXPECT_EQ(ask("enable:8304"), std::nullopt);
    otherListeners.clear();
    readyPorts.insert(8304);
    tick();
    EXPECT_EQ(session(), (Session{self, user, 8304, false}));

    // The owner's proxy core dies and another user's process takes the port.
    readyPorts.erase(8304);
    otherListeners[8304] = stranger;
    tick();
    EXPECT_EQ(session(), Session{});
    EXPECT_EQ(preferences->calls(), (std::vector<std::string>{"enable:8304", "restore"}));
    // Four probes: the refused enable, the accepted one and two ticks. Each asks about the session
    // user's uid, not the uid of whoever is listening.
    EXPECT_EQ(ownersProbed, (std::vector<uid_t>{user, user, user, user}));
}

TEST_F(HelperTest, AnotherProcessCanNeitherTakeOverNorRestore) {
    ASSERT_EQ(ask("enable:8304"), std::nullopt);
    // Drops the first enable from the record, so the final check sees only what the later requests
    // caused.
    preferences->clear();
    // The port is ready and the client trusted, so the open session held by another pid is the
    // sole reason left to refuse.
    EXPECT_EQ(ask("enable:8304", other), anotherOwnerText);
    EXPECT_EQ(ask("restore", other), notYoursText);
    // The owner's process under another user ID may enable (only the process counts there) ...
    EXPECT_EQ(ask("enable:8305", self, user + 1), std::nullopt);
    EXPECT_EQ(session(), (Session{self, user + 1, 8305, false}));
    EXPECT_EQ(preferences->enabledFor, user + 1);  // the desktop changed is the caller's
    // ... but restoring needs both IDs to match.
    EXPECT_EQ(ask("restore", self, user), notYoursText);
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{"enable:8305"});
}

TEST_F(HelperTest, AnyTrustedClientMayRestoreWhenNoSessionIsOpen) {
    // With no owner to protect, the restore still reaches the preferences each time instead of
    // being skipped as a no-op.
    EXPECT_EQ(ask("restore", other), std::nullopt);
    EXPECT_EQ(ask("restore", self), std::nullopt);
    EXPECT_EQ(preferences->calls(), (std::vector<std::string>{"restore", "restore"}));
    EXPECT_EQ(session(), Session{});
}

TEST_F(HelperTest, FailedEnableLeavesARestoreOwedThatTheNextTickPays) {
    preferences->enableError = std::make_exception_ptr(ClientError("无法修改系统代理设置"));
    EXPECT_EQ(ask("enable:8312"), "无法修改系统代理设置");
    // The failed enable may have changed part of the settings, so the session is kept with its
    // last flag set, which marks a restore as owed.
    EXPECT_EQ(session(), (Session{self, user, 8312, true}));
    tick();
    EXPECT_EQ(session(), Session{});
    EXPECT_EQ(preferences->calls(), (std::vector<std::string>{"enable:8312", "restore"}));
}

TEST_F(HelperTest, PlatformErrorsReachTheClientUnchanged) {
    preferences->enableError = std::make_exception_ptr(
        std::system_error(EACCES, std::generic_category(), "open /etc/marrowlink/store"));
    // The expected text is taken from an identical exception because the system's part of the
    // message depends on the platform's library.
    const std::string expected =
        std::system_error(EACCES, std::generic_category(), "open /etc/marrowlink/store").what();
    EXPECT_EQ(ask("enable"), expected);
}

TEST_F(HelperTest, FailedRestoreKeepsTheOwnerAndIsRetriedByTicksUntilItSucceeds) {
    ASSERT_EQ(ask("enable"), std::nullopt);
    // The request uses up the first failure and the first tick the second, so the third restore is
    // the one that succeeds and clears the session.
    preferences->failingRestores = 2;
    EXPECT_EQ(ask("restore"), "restore failed: store locked");
    EXPECT_EQ(session(), (Session{self, user, 8303, true}));
    tick();  // fails again: still owed
    EXPECT_EQ(session(), (Session{self, user, 8303, true}));
    tick();
    EXPECT_EQ(session(), Session{});
    EXPECT_EQ(preferences->count("restore"), 3u);
}

TEST_F(HelperTest, IdleTickAsksNothingOfAnyone) {
    trustAsked = 0;
    for (int i = 0; i < 3; ++i)
        tick();
    EXPECT_EQ(trustAsked, 0);
    EXPECT_TRUE(portsProbed.empty());
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{});
}

// Yields the pid of a process that has ended. Waiting for the child matters: until it is reaped it
// remains as a zombie, and a liveness check could still find its pid.
pid_t reapedPid() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and buffered output the child inherited from the test process.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// The two counters prove the order of the checks as well as the result: a dead owner costs no
// trust check and no probe, an untrusted one costs one trust check and no probe, and only a
// trusted one is probed.
TEST_F(HelperTest, TickTestsTheOwnerInOrderAndRestoresWhenLost) {
    struct Case {
        const char* name;
        pid_t owner;
        bool trustedLater;
        bool portUpLater;
        bool restores;
        int trustChecksInTick;
        std::size_t probesInTick;
    };
    const pid_t dead = reapedPid();
    const Case cases[] = {
        {"owner process gone", dead, true, true, true, 0, 0},
        {"owner no longer trusted", self, false, true, true, 1, 0},
        {"owner's local proxy down", self, true, false, true, 1, 1},
        {"owner alive, trusted, answering", self, true, true, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        untrusted.clear();
        readyPorts = {8304};
        // Every condition holds during the enable, even for the dead pid, since enabling does not
        // test whether the process exists. One condition is broken afterwards.
        ASSERT_EQ(ask("enable:8304", c.owner), std::nullopt);
        preferences->clear();
        portsProbed.clear();
        if (!c.trustedLater) untrusted.insert(c.owner);
        if (!c.portUpLater) readyPorts.clear();
        // Reset after the enable, which asks for trust itself; otherwise the tick's count would be
        // one too high.
        trustAsked = 0;
        tick();
        EXPECT_EQ(trustAsked, c.trustChecksInTick);
        EXPECT_EQ(portsProbed.size(), c.probesInTick);
        if (c.probesInTick) {
            EXPECT_EQ(portsProbed[0], 8304);
        }
        EXPECT_EQ(preferences->count("restore"), c.restores ? 1u : 0u);
        const Session expected = c.restores ? Session{} : Session{c.owner, user, 8304, false};
        EXPECT_EQ(session(), expected);
        // Trust has to come back before the clean-up restore below, or that request would be
        // refused. The restore closes the session left open by the last case and is accepted with
        // no session in the others.
        untrusted.clear();
        readyPorts = {8304};
        ASSERT_EQ(ask("restore", c.owner), std::nullopt);
    }
}

// A ping served at once when the queue is idle still waits its turn behind what is queued.
TEST_F(HelperTest, PingWaitsForTheTaskThatHoldsTheQueue) {
    std::promise<void> release;
    // The task blocks the queue until the test releases it. A shared future is used because it can
    // be copied along with the lambda.
    helper.queue().async([released = release.get_future().share()] { released.wait(); });
    ClientSession client(helper, self, user);
    std::promise<std::optional<std::string>> reply;
    auto answered = reply.get_future();
    // request() has to return while the queue is blocked, otherwise the test would never reach the
    // release.
    client.request("ping", [&](std::optional<std::string> error) { reply.set_value(error); });
    EXPECT_EQ(answered.wait_for(100ms), std::future_status::timeout)
        << "a ping overtook the task holding the queue";
    release.set_value();
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answered.get(), std::nullopt);
}

TEST_F(HelperTest, StartUpRecoveryRunsBeforeTheFirstRequest) {
    preferences->journal = true;
    helper.startMonitoring();
    // The ping doubles as a barrier: it queues behind the start-up work, so once it is answered
    // the recovery has run and the calls can be compared.
    EXPECT_EQ(ask("ping"), std::nullopt);
    EXPECT_EQ(preferences->calls(), (std::vector<std::string>{"needsRecovery", "restore"}));
    EXPECT_EQ(session(), Session{});
}

TEST_F(HelperTest, NoJournalMeansNoRestoreAtStartUp) {
    helper.startMonitoring();
    EXPECT_EQ(ask("ping"), std::nullopt);
    // The journal is still looked at, but finding none ends the recovery there.
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{"needsRecovery"});
    EXPECT_EQ(session(), Session{});
}

// Polls for up to 800 waits of 10 ms, about 8 seconds, and returns as soon as the condition holds.
// The predicate is called once more at the end, so it must give the same answer when repeated.
template <typename Predicate>
bool eventually(Predicate done) {
    for (int i = 0; i < 800 && !done(); ++i)
        std::this_thread::sleep_for(10ms);
    return done();
}

TEST_F(HelperTest, FailedStartUpRecoveryIsRetriedByTheTimer) {
    preferences->journal = true;
    // The start-up restore takes this one failure, so the second restore, made by the timer,
    // succeeds.
    preferences->failingRestores = 1;
    helper.startMonitoring();
    EXPECT_EQ(ask("ping"), std::nullopt);
    EXPECT_TRUE(session().recovering);
    // The first tick falls due about a second after start-up.
    ASSERT_TRUE(eventually([&] { return preferences->count("restore") >= 2; }));
    // The restore count can rise while the tick is still running; session() waits its turn on the
    // queue and so reads the state after that tick has finished.
    EXPECT_EQ(session(), Session{});
}

TEST_F(HelperTest, TimerRestoresOnceTheOwnerProcessExits) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_EQ(ask("enable", child), std::nullopt);
    helper.startMonitoring();
    // Long enough for at least one tick of about a second, so the check below proves that a tick
    // leaves a live owner alone.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(preferences->count("restore"), 0u) << "a live owner was restored";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(eventually([&] { return preferences->count("restore") == 1; }));
    EXPECT_EQ(session(), Session{});
    // The journal still names the owner's program, though it can no longer be looked up.
    const auto restored = log->withId(platform::log::ids::restored);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].field("CAUSE"), "owner-exited");
    // The child was forked without exec, so its pid is its own but its executable is the test
    // program, which is what the next check expects.
    EXPECT_EQ(restored[0].field("CLIENT_PID"), std::to_string(child));
    EXPECT_EQ(restored[0].field("CLIENT_EXE"),
              std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST_F(HelperTest, MonitorTicksOnlyWhileThereIsAnOwnerOrARestoreOwed) {
    helper.startMonitoring();
    EXPECT_FALSE(helper.monitorArmed()) << "an idle helper keeps waking up";
    ASSERT_EQ(ask("enable"), std::nullopt);
    EXPECT_TRUE(helper.monitorArmed());
    ASSERT_EQ(ask("restore"), std::nullopt);
    EXPECT_FALSE(helper.monitorArmed());

    // A failed enable owes a restore: the timer comes back and pays it within about a second.
    preferences->enableError = std::make_exception_ptr(ClientError("无法修改系统代理设置"));
    ASSERT_EQ(ask("enable"), "无法修改系统代理设置");
    EXPECT_TRUE(helper.monitorArmed());
    // The first restore was the explicit request above; the second is the timer paying for the
    // failed enable.
    ASSERT_TRUE(eventually([&] { return preferences->count("restore") == 2; }));
    // Reading the session first also waits for the paying tick to end, so the check that the timer
    // is disarmed does not race with it.
    EXPECT_EQ(session(), Session{});
    EXPECT_FALSE(helper.monitorArmed());
}

TEST_F(HelperTest, FinishLetsTheRequestBeingServedEndThenRestoresWhatIsOwed) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    preferences->duringEnable = [&] {
        // A promise can be set only once, so this hook suits a test that serves exactly one
        // enable.
        entered.set_value();
        released.wait();
    };
    // ask() blocks until the reply, so it needs its own thread while the test holds the enable
    // open.
    auto enabling = std::async(std::launch::async, [&] { return ask("enable"); });
    // Without this wait, finish() could reach the queue before the enable and the test would check
    // the wrong order.
    entered.get_future().wait();
    auto finishing = std::async(std::launch::async, [&] { helper.finish(); });
    EXPECT_EQ(finishing.wait_for(100ms), std::future_status::timeout)
        << "finished while an enable was still being served";
    release.set_value();
    EXPECT_EQ(enabling.get(), std::nullopt);
    finishing.get();
    EXPECT_EQ(preferences->calls(), (std::vector<std::string>{"enable:8303", "restore"}));
    EXPECT_EQ(session(), Session{});
}

TEST_F(HelperTest, FinishWithNothingOwedRestoresNothingAndAFailedRestoreStaysOwed) {
    helper.finish();
    EXPECT_EQ(preferences->calls(), std::vector<std::string>{});

    // A second helper on the same preferences. The fixture's helper has just finished with nothing
    // owed, so the restore counted below belongs to this one.
    Helper owed{preferences, [](pid_t, uid_t) { return true; },
                [](std::int64_t, uid_t) { return true; }, scratch.paths().running};
    // perform() is called directly, so the caller must put it on the queue, which ClientSession
    // takes care of for ordinary requests.
    owed.queue().sync([&] { owed.perform("enable", self, user); });
    preferences->failingRestores = 1;
    owed.finish();
    EXPECT_EQ(preferences->count("restore"), 1u);
    Session after;
    owed.queue().sync([&] { after = owed.session(); });
    // The flag was false after the enable and is true now: the failed restore at shutdown keeps
    // the owner and port on record instead of dropping them.
    EXPECT_EQ(after, (Session{self, user, 8303, true}));
}

TEST_F(HelperTest, ListenerDecisionExportsASessionBoundToThePeer) {
    untrusted.insert(other);
    platform::ipc::NewConnection refused(other, user);
    EXPECT_FALSE(helper.shouldAcceptNewConnection(refused));
    EXPECT_FALSE(refused.resumed());
    EXPECT_FALSE(refused.exportedObject());
    EXPECT_FALSE(refused.exportedInterface());

    const pid_t peer = self;
    // This uid differs from the fixture's default, so the session checked at the end can only have
    // taken it from the connection.
    platform::ipc::NewConnection accepted(peer, user + 7);
    ASSERT_TRUE(helper.shouldAcceptNewConnection(accepted));
    EXPECT_TRUE(accepted.resumed());
    ASSERT_TRUE(accepted.exportedInterface());
    EXPECT_EQ(accepted.exportedInterface()->name, "MarrowlinkProxyHelperProtocol");
    EXPECT_EQ(accepted.exportedInterface()->selector, "request:withReply:");
    ASSERT_TRUE(accepted.exportedObject());
    std::promise<std::optional<std::string>> reply;
    // Calls the exported object as the peer would, passing only the command; the pid and uid come
    // from the accepted connection.
    accepted.exportedObject()("enable:8305",
                              [&](std::optional<std::string> error) { reply.set_value(error); });
    EXPECT_EQ(reply.get_future().get(), std::nullopt);
    EXPECT_EQ(session(), (Session{peer, user + 7, 8305, false}));
}

// With the full trust decision, the monitor watches the process that enabled: when it is gone
// the next tick restores, even though the process that has its pid now would be trusted.
TEST(HelperOwnerTest, OwnerWhosePidWasTakenByAnotherProcessIsLostAtTheNextTick) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the requirement file must be root's";
    namespace cs = platform::codesign;
    cs::testing::TempDir dir;
    const std::filesystem::path program = dir / "Marrowlink", requirement = dir / "requirement";
    cs::testing::copyTestProgram(program);
    const cs::SigningInfo info =
        cs::sign(program, cs::testing::newEd25519KeyPem(), "com.marrowlink.mac");
    // The requirement is derived from the program's own signature, so a process carrying this
    // signing info satisfies it.
    platform::fs::writeNewFile(requirement, cs::Requirement::designated(info).text(), 0644);
    struct Console final : platform::ConsoleUser {
        uid_t uid() const override { return user; }
    };
    auto signing = std::make_shared<cs::testing::FakeCodeSigning>();
    signing->processes[4242] = info;
    auto preferences = std::make_shared<FakePreferences>();
    platform::netprefs::testing::ScratchStore scratch;
    Helper helper(
        preferences, ClientTrust(std::make_shared<Console>(), requirement, signing),
        [](std::int64_t, uid_t) { return true; }, scratch.paths().running);
    auto tick = [&] { helper.queue().sync([&] { helper.monitorTick(); }); };
    auto owner = [&] {
        std::optional<pid_t> pid;
        helper.queue().sync([&] { pid = helper.session().ownerPID; });
        return pid;
    };

    helper.queue().sync([&] { helper.perform("enable", 4242, user); });
    tick();
    // Control step: a tick before the restart must keep the owner, or losing it afterwards would
    // prove nothing about the change of process.
    ASSERT_EQ(owner(), 4242);
    EXPECT_EQ(preferences->count("restore"), 0u);
    // Same pid and same signing info, so a check of the signature alone would still pass; what
    // differs is the process behind the pid.
    signing->restart(4242, info);
    tick();
    EXPECT_EQ(preferences->count("restore"), 1u);
    EXPECT_EQ(owner(), std::nullopt);
}

TEST(HelperDefaultsTest, ConstructionAloneTouchesNoFiles) {
    const std::filesystem::path state = ProxyHelperConstants::stateDirectory;
    // The directory may already exist on the machine, so the test compares before and after
    // instead of expecting it to be absent.
    const bool existed = std::filesystem::exists(state);
    {
        // The inner scope ends the helper before the comparison, so its destruction is covered as
        // well as its construction.
        Helper helper;
        EXPECT_FALSE(helper.trusted(::getpid(), ::geteuid()));  // nobody, until signing exists
    }
    EXPECT_EQ(std::filesystem::exists(state), existed);
}

}  // namespace
