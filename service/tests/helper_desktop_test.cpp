// The helper with a desktop step: the machine's settings and the operations queue never wait on a
// user's desktop, one user's desktop restore owed never blocks another, and what the daemon did
// reaches the log.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "model/client_error.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signing/signer.h"
#include "platform/codesign/testing/fake_code_signing.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/desktop/testing/fake_desktop_settings.h"
#include "platform/dispatch/testing/manual_clock.h"
#include "platform/fs/fd.h"
#include "platform/fs/files.h"
#include "platform/log/testing/recording_log.h"
#include "platform/netprefs/testing/scratch_store.h"
#include "service/client_session.h"
#include "service/helper.h"
#include "service/tests/fake_preferences.h"
#include "service/tests/helper_queue.h"

namespace {

using namespace std::chrono_literals;
namespace desktop = platform::desktop;
namespace fs = platform::fs;
namespace ids = platform::log::ids;
using desktop::testing::FakeDesktop;
using desktop::testing::FakeDesktopSettings;
using Entry = platform::log::testing::RecordingLog::Entry;
using Session = Helper::Session;

const char* const enableFailedText = "系统代理设置失败";
const char* const restoreFailedText = "无法恢复系统代理";

// Two console users one after the other, each with a client process of their own (both alive).
const uid_t alice = 1001, bob = 1002;
const pid_t alicePid = ::getpid(), bobPid = ::getppid();

class HelperDesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings->users[alice] = aliceDesktop;
        settings->users[bob] = bobDesktop;
        aliceDesktop->targets[desktop::gnomeTarget].values["mode"] = "'auto'";
        bobDesktop->targets[desktop::kdeTarget].values["ProxyType"] = "0";
        aliceBefore = aliceDesktop->targets;
        bobBefore = bobDesktop->targets;
    }

    // Sends the command as the client would and returns the future of its answer.
    std::future<std::optional<std::string>> send(const std::string& command, pid_t pid, uid_t uid) {
        auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answered = reply->get_future();
        ClientSession(helper, pid, uid).request(command, [reply](std::optional<std::string> error) {
            reply->set_value(std::move(error));
        });
        return answered;
    }
    std::optional<std::string> ask(const std::string& command, pid_t pid, uid_t uid) {
        auto answered = send(command, pid, uid);
        EXPECT_EQ(answered.wait_for(10s), std::future_status::ready) << command;
        return answered.get();
    }

    Session session() { return sessionOf(helper); }
    void tick() { tickOf(helper); }
    void desktopTick() { helper.desktopTick(); }
    // Waits until what was handed to the desktop queues so far has run.
    void desktopDone() { helper.settleDesktops(); }

    std::vector<Entry> events(std::string_view id) const { return log->withId(id); }
    // Alice's desktop as her queue sees it once failing() is set up: each attempt to open it is
    // counted, and it fails as `aliceFails` says. Set once, before her desktop queue runs: the
    // desktop's own timer may run it beside the test.
    enum class Fails { no, timeout, noAccount };
    void failing(const char* atStep) {
        aliceDesktop->before = [this, atStep](const std::string& step) {
            if (step == "open:user") ++aliceOpens;
            if (step != atStep) return;
            if (aliceFails == Fails::timeout) throw desktop::DesktopError("kioslaverc is a FIFO");
            if (aliceFails == Fails::noAccount)
                throw desktop::NoDesktopError("no account for the user");
        };
    }
    std::atomic<Fails> aliceFails{Fails::no};

    // Alice's session bus at her runtime directory: a socket that answers, or (`plainFile`) a
    // file of another kind in its place; none removes it.
    enum class Bus { none, socket, plainFile };
    void aliceBus(Bus bus) {
        const auto path = runtime / "1001" / "bus";
        fs::createDirectories(path.parent_path(), 0700);
        busSocket.reset();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        if (bus == Bus::plainFile) fs::writeNewFile(path, "", 0600);
        if (bus != Bus::socket) return;
        busSocket = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.string().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(busSocket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        ASSERT_EQ(::listen(busSocket.get(), 64), 0);
    }
    platform::UniqueFd busSocket;
    std::atomic<int> aliceOpens{0};

    platform::netprefs::testing::ScratchStore scratch;
    const std::filesystem::path state = scratch.dir() / "state";
    const std::filesystem::path runtime = scratch.dir() / "user-runtime";
    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    std::shared_ptr<FakeDesktop> aliceDesktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeDesktop> bobDesktop = std::make_shared<FakeDesktop>();
    std::map<std::string, desktop::TargetState> aliceBefore, bobBefore;
    std::shared_ptr<FakeDesktopSettings> settings =
        std::make_shared<FakeDesktopSettings>(std::make_shared<FakeDesktop>());
    std::shared_ptr<DesktopProxy> desktopProxy = std::make_shared<DesktopProxy>(
        settings, state / "desktop-recovery.plist", scratch.paths().running, runtime);
    std::shared_ptr<platform::log::testing::RecordingLog> log =
        std::make_shared<platform::log::testing::RecordingLog>();
    std::set<pid_t> untrusted;
    std::atomic<bool> coreUp{true};
    // The backoff's time: moved by the tests, so that a slow machine never lets a retry fall due.
    platform::dispatch::testing::ManualClock clock;
    Helper helper{preferences,
                  [this](pid_t pid, uid_t uid) { return uid >= 501 && !untrusted.count(pid); },
                  [this](std::int64_t, uid_t) { return coreUp.load(); },
                  scratch.paths().running,
                  desktopProxy,
                  log,
                  clock.clock()};
};

// Alice's desktop hangs while it is put back: the store is back and the owner cleared at once,
// and the operations queue and Bob's desktop go on serving meanwhile.
TEST_F(HelperDesktopTest, TheStoreIsBackAndTheQueueFreeWhileADesktopRestoreHangs) {
    ASSERT_EQ(ask("enable", alicePid, alice), std::nullopt);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    aliceDesktop->before = [&, once = false](const std::string& step) mutable {
        if (step != "open:user" || once) return;
        once = true;
        entered.set_value();
        released.wait();
    };

    coreUp = false;  // Alice's core dies
    tick();          // returns: the store's restore does not wait on her desktop
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(preferences->count("restore"), 1u);
    EXPECT_EQ(session(), Session{});
    ASSERT_EQ(events(ids::restored).size(), 1u);
    EXPECT_EQ(events(ids::restored)[0].field("CAUSE"), "core-not-listening");

    // While her agent is still held: a ping and Bob's enable, his desktop included, go through.
    coreUp = true;
    EXPECT_EQ(ask("ping", bobPid, bob), std::nullopt);
    EXPECT_EQ(ask("enable:8304", bobPid, bob), std::nullopt);
    EXPECT_EQ(session(), (Session{bobPid, bob, 8304, false}));
    EXPECT_EQ(preferences->count("enable:8304"), 1u);

    release.set_value();
    desktopDone();
    EXPECT_EQ(aliceDesktop->targets, aliceBefore);
    EXPECT_EQ(bobDesktop->targets[desktop::kdeTarget].values["ProxyType"], "1");
    EXPECT_FALSE(fs::exists(state / "desktop-recovery-1001.plist"));
    EXPECT_TRUE(fs::exists(state / "desktop-recovery-1002.plist"));
}

// Alice's desktop cannot be put back: Bob may still enable at once, and her restore is tried
// again with backoff (not at every tick), promptly when her bus appears, and dropped with a log
// line once her account is gone.
TEST_F(HelperDesktopTest, AFailingDesktopRestoreNeitherBlocksTheNextUserNorRetriesEverySecond) {
    ASSERT_EQ(ask("enable", alicePid, alice), std::nullopt);
    failing("open:user");
    aliceFails = Fails::timeout;
    ASSERT_EQ(ask("restore", alicePid, alice), restoreFailedText);
    desktopDone();
    EXPECT_EQ(helper.desktopRestoresOwed(), std::vector<uid_t>{alice});
    ASSERT_EQ(events(ids::desktopFailed).size(), 1u);
    EXPECT_EQ(events(ids::desktopFailed)[0].field("USER_UID"), "1001");
    EXPECT_EQ(events(ids::desktopFailed)[0].field("ERROR"), restoreFailedText);
    EXPECT_EQ(events(ids::desktopFailed)[0].field("DETAIL"), "kioslaverc is a FIFO");
    EXPECT_EQ(events(ids::desktopFailed)[0].field("TARGET"), "gnome,kde");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("enable:8304", bobPid, bob), std::nullopt);
    std::cout << "[ figure ] next user's enable while the previous user's desktop restore fails: "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count()
              << " ms\n";
    EXPECT_EQ(session(), (Session{bobPid, bob, 8304, false}));
    EXPECT_EQ(bobDesktop->targets[desktop::kdeTarget].values["ProxyType"], "1");

    // Ticks within the first second of backoff try nothing; one after it tries once.
    const int tried = aliceOpens;
    for (int i = 0; i < 5; ++i)
        desktopTick();
    EXPECT_EQ(aliceOpens, tried);
    clock.advance(1100ms);
    for (int i = 0; i < 5; ++i)
        desktopTick();
    EXPECT_EQ(aliceOpens, tried + 1);
    EXPECT_EQ(events(ids::desktopFailed).back().field("RETRY_IN_SECONDS"), "2");

    // Her bus starts answering a second later: tried at once, before the backoff runs out.
    clock.advance(1000ms);
    desktopTick();  // the bus is seen missing first
    aliceBus(Bus::socket);
    desktopTick();
    EXPECT_EQ(aliceOpens, tried + 2);

    // Her account is deleted: the journal goes, with a line saying so.
    aliceFails = Fails::noAccount;
    clock.advance(1100ms);  // the step's own try, not the bus, drops it
    desktopTick();
    EXPECT_TRUE(helper.desktopRestoresOwed().empty());
    EXPECT_FALSE(fs::exists(state / "desktop-recovery-1001.plist"));
    ASSERT_EQ(events(ids::desktopDropped).size(), 1u);
    EXPECT_EQ(events(ids::desktopDropped)[0].field("USER_UID"), "1001");
    EXPECT_EQ(session(), (Session{bobPid, bob, 8304, false}));  // Bob never noticed
}

// Alice's bus comes and goes as fast as she likes while her desktop restore keeps failing: a
// file of another kind never hurries a retry, and a socket that answers hurries it at most once
// per step of the backoff, never sooner than its first step after the last try.
TEST_F(HelperDesktopTest, ABusThatComesAndGoesHurriesARetryAtMostOncePerStep) {
    failing("open:user");
    struct Case {
        Bus bus;
        int tries;  // in 7.5 s: the backoff's at 0, 1, 3 and 7 s; with a bus, one at 2 and 4 s
    } const cases[] = {{Bus::plainFile, 4}, {Bus::socket, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bus == Bus::socket ? "socket" : "plain file");
        // A fresh start: an enable that succeeds ends any retry owed.
        aliceFails = Fails::no;
        aliceBus(Bus::none);
        ASSERT_EQ(ask("enable", alicePid, alice), std::nullopt);
        aliceFails = Fails::timeout;
        const int before = aliceOpens;
        // The owner's restore is the first try.
        ASSERT_EQ(ask("restore", alicePid, alice), restoreFailedText);
        // Each 50 ms the bus path changes and the desktop's timer looks.
        for (int step = 0; step <= 150; ++step) {
            aliceBus(step % 2 == 0 ? c.bus : Bus::none);
            desktopTick();
            clock.advance(50ms);
        }
        EXPECT_EQ(aliceOpens - before, c.tries);
    }
}

// The owner's restore is answered once its desktop is back, so that what the reply says is what
// the desktop holds; the wait is on the owner's desktop queue, so nobody else waits with it.
// When the desktop cannot be put back, the reply says so, the store being back all the same, and
// a later restore's reply keeps saying so, without hurrying the backoff, until it is done.
TEST_F(HelperDesktopTest, TheOwnersRestoreIsAnsweredOnceItsDesktopIsBack) {
    ASSERT_EQ(ask("enable", alicePid, alice), std::nullopt);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    aliceDesktop->before = [&, once = false](const std::string& step) mutable {
        if (step != "write" || once) return;
        once = true;
        entered.set_value();
        released.wait();
    };
    auto restored = send("restore", alicePid, alice);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    // The store is back and the queue free, but the reply waits for the desktop.
    EXPECT_EQ(preferences->count("restore"), 1u);
    EXPECT_EQ(session(), Session{});
    EXPECT_EQ(ask("ping", bobPid, bob), std::nullopt);
    EXPECT_EQ(restored.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(restored.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(restored.get(), std::nullopt);
    EXPECT_EQ(aliceDesktop->targets, aliceBefore);  // read at once: already back

    ASSERT_EQ(ask("enable", alicePid, alice), std::nullopt);
    failing("write");
    aliceFails = Fails::timeout;
    EXPECT_EQ(ask("restore", alicePid, alice), restoreFailedText);
    EXPECT_EQ(preferences->count("restore"), 2u);
    EXPECT_EQ(session(), Session{});
    EXPECT_EQ(helper.desktopRestoresOwed(), std::vector<uid_t>{alice});
    // Asked again within the backoff: not tried again, and still not done.
    const int tried = aliceOpens;
    EXPECT_EQ(ask("restore", alicePid, alice), restoreFailedText);
    EXPECT_EQ(aliceOpens, tried);
    // Once the backoff has run out, the request's own try may put it back.
    aliceFails = Fails::no;
    clock.advance(1100ms);
    EXPECT_EQ(ask("restore", alicePid, alice), std::nullopt);
    EXPECT_EQ(aliceOpens, tried + 1);
    EXPECT_EQ(aliceDesktop->targets, aliceBefore);
    EXPECT_TRUE(helper.desktopRestoresOwed().empty());
}

TEST_F(HelperDesktopTest, ARetriedDesktopRestoreSucceedsAndIsLogged) {
    ASSERT_EQ(ask("enable", alicePid, alice), std::nullopt);
    failing("write");
    aliceFails = Fails::timeout;
    ASSERT_EQ(ask("restore", alicePid, alice), restoreFailedText);
    desktopDone();
    aliceFails = Fails::no;
    clock.advance(1100ms);
    desktopTick();
    EXPECT_TRUE(helper.desktopRestoresOwed().empty());
    EXPECT_EQ(aliceDesktop->targets, aliceBefore);
    ASSERT_EQ(events(ids::desktopRestored).size(), 1u);
    EXPECT_EQ(events(ids::desktopRestored)[0].field("CAUSE"), "retry");
}

// A value read from the desktop that could never be written back: the enable fails with the
// store put back, nothing written to the desktop and nothing journaled.
TEST_F(HelperDesktopTest, AnUnrestorableDesktopValueFailsTheEnableWithNothingChanged) {
    aliceDesktop->targets[desktop::kdeTarget].values["httpProxy"] = "http://a 1\nProxyType=0";
    const auto poisoned = aliceDesktop->targets;
    EXPECT_EQ(ask("enable", alicePid, alice), enableFailedText);
    EXPECT_EQ(preferences->calls(), (std::vector<std::string>{"enable:8303", "restore"}));
    EXPECT_EQ(session(), Session{});
    EXPECT_TRUE(aliceDesktop->writes.empty());
    EXPECT_EQ(aliceDesktop->targets, poisoned);
    EXPECT_FALSE(fs::exists(state / "desktop-recovery-1001.plist"));
    desktopDone();
    EXPECT_TRUE(helper.desktopRestoresOwed().empty());
    auto failed = events(ids::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("OPERATION"), "enable");
    EXPECT_EQ(failed[0].field("CAUSE"), "desktop");
    EXPECT_EQ(failed[0].field("ERROR"), enableFailedText);
    // The cause, beside what the client was told, in the field and the message.
    const auto detail = failed[0].field("DETAIL").value_or("");
    EXPECT_NE(detail.find("unrestorable value read for httpProxy"), std::string::npos) << detail;
    EXPECT_NE(failed[0].message.find(detail), std::string::npos) << failed[0].message;
    ASSERT_EQ(events(ids::desktopFailed).size(), 1u);
    EXPECT_EQ(events(ids::desktopFailed)[0].field("TARGET"), "kde");
    EXPECT_EQ(events(ids::desktopFailed)[0].field("ERROR"), enableFailedText);
    ASSERT_EQ(events(ids::restored).size(), 1u);
    EXPECT_EQ(events(ids::restored)[0].field("CAUSE"), "enable-failed");
}

// A desktop enable that fails after a newer enable took the session leaves that session alone.
TEST_F(HelperDesktopTest, AFailedDesktopStepPutsTheStoreBackOnlyForItsOwnSession) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    aliceDesktop->before = [&, writes = 0](const std::string& step) mutable {
        if (step != "write" || writes++ > 0) return;
        entered.set_value();
        released.wait();
        throw desktop::DesktopError("dconf refused the change");
    };
    auto first = send("enable", alicePid, alice);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    auto second = send("enable:8304", alicePid, alice);  // the same process moves its port
    helper.queue().sync([] {});
    release.set_value();
    EXPECT_EQ(first.get(), enableFailedText);
    EXPECT_EQ(second.get(), std::nullopt);
    EXPECT_EQ(session(), (Session{alicePid, alice, 8304, false}));
    EXPECT_EQ(preferences->count("restore"), 0u);
}

// A journal an earlier build left under the single name is restored at start, as is the store.
TEST_F(HelperDesktopTest, StartUpRestoresTheStoreAndTakesOverTheEarlierDesktopJournal) {
    {
        DesktopProxy earlier(settings, state / "other" / "desktop-recovery.plist",
                             scratch.paths().running, runtime);
        earlier.enable(alice, 8303);
        fs::createDirectories(state, 0700);
        fs::moveFile(state / "other" / "desktop-recovery-1001.plist",
                     state / "desktop-recovery.plist");
    }
    preferences->journal = true;
    helper.startMonitoring();
    desktopDone();
    EXPECT_EQ(aliceDesktop->targets, aliceBefore);
    EXPECT_FALSE(fs::exists(state / "desktop-recovery.plist"));
    EXPECT_FALSE(fs::exists(state / "desktop-recovery-1001.plist"));
    ASSERT_EQ(events(ids::started).size(), 1u);
    EXPECT_EQ(events(ids::started)[0].field("RESTORE_OWED"), "yes");
    ASSERT_EQ(events(ids::restored).size(), 1u);
    EXPECT_EQ(events(ids::restored)[0].field("CAUSE"), "startup-recovery");
    ASSERT_EQ(events(ids::desktopRestored).size(), 1u);
    EXPECT_EQ(events(ids::desktopRestored)[0].field("CAUSE"), "startup-recovery");
}

// What the log is told of enables, restores and their causes; nothing for a ping or a quiet tick.
TEST_F(HelperDesktopTest, EnableAndEachRestoreCauseAreLoggedWithTheirFields) {
    EXPECT_EQ(ask("ping", alicePid, alice), std::nullopt);
    tick();
    EXPECT_TRUE(log->entries().empty());

    ASSERT_EQ(ask("enable:8305", alicePid, alice), std::nullopt);
    auto enabled = events(ids::enabled);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].field("CLIENT_UID"), "1001");
    EXPECT_EQ(enabled[0].field("CLIENT_PID"), std::to_string(alicePid));
    EXPECT_EQ(enabled[0].field("CLIENT_EXE"),
              std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(enabled[0].field("PORT"), "8305");
    EXPECT_EQ(enabled[0].field("SERVICES"), "wifi,eth");
    desktopDone();
    ASSERT_EQ(events(ids::desktopEnabled).size(), 1u);
    EXPECT_EQ(events(ids::desktopEnabled)[0].field("TARGET"), "gnome,kde");

    struct Case {
        const char* cause;
        std::function<void()> lose;
        std::function<void()> mend;
    };
    const Case cases[] = {
        {"owner-request", [&] { ASSERT_EQ(ask("restore", alicePid, alice), std::nullopt); }, {}},
        {"owner-untrusted",
         [&] {
             untrusted.insert(alicePid);
             tick();
         },
         [&] { untrusted.clear(); }},
        {"core-not-listening",
         [&] {
             coreUp = false;
             tick();
         },
         [&] { coreUp = true; }},
        {"stop-signal", [&] { helper.finish(); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        if (std::string(c.cause) != "owner-request") {
            ASSERT_EQ(ask("enable:8305", alicePid, alice), std::nullopt);
        }
        const std::size_t before = events(ids::restored).size();
        c.lose();
        auto restored = events(ids::restored);
        ASSERT_EQ(restored.size(), before + 1);
        EXPECT_EQ(restored.back().field("CAUSE"), c.cause);
        EXPECT_EQ(restored.back().field("SERVICES"), "wifi,eth");
        EXPECT_EQ(restored.back().field("CLIENT_UID"), "1001");
        EXPECT_EQ(restored.back().field("CLIENT_PID"), std::to_string(alicePid));
        if (c.mend) c.mend();
    }
    EXPECT_EQ(events(ids::stopping).size(), 1u);
}

TEST_F(HelperDesktopTest, AFailingStoreRestoreIsLoggedOnceAndItsDebtAtWideningIntervals) {
    ASSERT_EQ(ask("enable", alicePid, alice), std::nullopt);
    preferences->failingRestores = 9;
    coreUp = false;
    for (int i = 0; i < 9; ++i)
        tick();
    EXPECT_EQ(preferences->count("restore"), 9u);
    auto failed = events(ids::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("OPERATION"), "restore");
    EXPECT_EQ(failed[0].field("CAUSE"), "core-not-listening");
    EXPECT_EQ(failed[0].field("ERROR"), "restore failed: store locked");
    std::vector<std::string> owed;
    for (const auto& e : events(ids::restoreOwed))
        owed.push_back(*e.field("FAILURES"));
    EXPECT_EQ(owed, (std::vector<std::string>{"1", "2", "4", "8"}));
    tick();
    EXPECT_EQ(session(), Session{});
    EXPECT_EQ(events(ids::restored).back().field("CAUSE"), "core-not-listening");
}

// Refusals reach the log at most once a minute per user and executable, at connection and at
// request alike; another user's refusal is its own.
TEST_F(HelperDesktopTest, RefusalsAreLoggedOncePerClientAndMinute) {
    untrusted.insert(alicePid);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ask("ping", alicePid, alice), "网络助手拒绝了未授权客户端");
        platform::ipc::NewConnection connection(alicePid, alice);
        EXPECT_FALSE(helper.shouldAcceptNewConnection(connection));
    }
    EXPECT_EQ(ask("enable", alicePid, 500), "网络助手拒绝了未授权客户端");
    auto refused = events(ids::refused);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].field("CLIENT_UID"), "1001");
    EXPECT_EQ(refused[0].field("REASON"), "untrusted");
    EXPECT_EQ(refused[0].field("CLIENT_EXE"),
              std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(refused[1].field("CLIENT_UID"), "500");

    // A trusted client turned away from another's session is a refusal too.
    untrusted.clear();
    ASSERT_EQ(ask("enable", alicePid, alice), std::nullopt);
    EXPECT_EQ(ask("enable", bobPid, bob), "另一 Marrowlink 实例正在使用系统代理");
    EXPECT_EQ(events(ids::refused).back().field("REASON"), "another-owner");
    EXPECT_EQ(events(ids::refused).back().field("CLIENT_UID"), "1002");
}

}  // namespace

// With the machine's own trust decision, an owner the console has left is told apart from one
// whose code is no longer trusted.
TEST(HelperCauseTest, AnOwnerNoLongerAtTheConsoleIsRestoredForThatCause) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the requirement file must be root's";
    namespace cs = platform::codesign;
    cs::testing::TempDir dir;
    const std::filesystem::path program = dir / "Marrowlink", requirement = dir / "requirement";
    cs::testing::copyTestProgram(program);
    const cs::SigningInfo info =
        cs::sign(program, cs::testing::newEd25519KeyPem(), "com.marrowlink.mac");
    fs::writeNewFile(requirement, cs::Requirement::designated(info).text(), 0644);
    struct Console final : platform::ConsoleUser {
        uid_t uid() const override { return seated.load(); }
        std::atomic<uid_t> seated{alice};
    };
    auto console = std::make_shared<Console>();
    auto signing = std::make_shared<cs::testing::FakeCodeSigning>();
    signing->processes[alicePid] = info;
    auto log = std::make_shared<platform::log::testing::RecordingLog>();
    platform::netprefs::testing::ScratchStore scratch;
    Helper helper(
        std::make_shared<FakePreferences>(), ClientTrust(console, requirement, signing),
        [](std::int64_t, uid_t) { return true; }, scratch.paths().running, nullptr, log);
    helper.queue().sync([&] { helper.perform("enable", alicePid, alice); });
    console->seated = bob;
    helper.queue().sync([&] { helper.monitorTick(); });
    auto restored = log->withId(ids::restored);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].field("CAUSE"), "console-user-changed");
}
