// What the helper tells the journal: the cause behind each failure, the code that told it, and
// how much one user can make it write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "model/client_error.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signing/signer.h"
#include "platform/codesign/testing/fake_code_signing.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/dispatch/testing/manual_clock.h"
#include "platform/fs/files.h"
#include "platform/log/testing/recording_log.h"
#include "platform/netprefs/testing/scratch_store.h"
#include "proxy/proxy_preferences.h"
#include "service/client_session.h"
#include "service/helper.h"
#include "service/tests/fake_preferences.h"
#include "service/tests/helper_queue.h"

namespace {

using namespace std::chrono_literals;
namespace ids = platform::log::ids;
using Entry = platform::log::testing::RecordingLog::Entry;
namespace cs = platform::codesign;

// Drives a Helper through client requests or direct calls and compares the events in a recording
// log with the replies clients get. The first fixture fakes preferences and trust, so a test can
// choose a failure, ask for a command and read the resulting event; one standalone test runs the
// real store code on a damaged file. The second fixture uses the real ClientTrust over a
// requirement file and needs root. Both fixtures hand the helper a manual clock, so event budgets
// refill just when a test advances it. Tests tick the helper's queue after a failed enable to
// settle the restore still owed.
constexpr uid_t kUser = 1500;
const pid_t self = ::getpid();

// An absent field becomes a visible placeholder, so a test can expect absence with the same
// comparison it uses for values, and a field that is present but empty still reads differently.
std::string field(const Entry& entry, std::string_view name) {
    return entry.field(name).value_or("<absent>");
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// A ClientError over a platform error, as the store's throw sites make them.
std::exception_ptr clientErrorOver(int error, const std::string& what, const char* message) {
    // Two levels are needed: the inner one makes the platform error the exception being handled,
    // the outer one captures the finished client error as a pointer that outlives this function
    // and can be put into the fake preferences.
    try {
        try {
            throw std::system_error(error, std::generic_category(), what);
        } catch (...) {
            // Only the message is passed, so the cause has to come from the exception being
            // handled; this call belongs inside the handler.
            throwWithCause(message);
        }
    } catch (...) {
        return std::current_exception();
    }
}

class HelperJournalTest : public ::testing::Test {
  protected:
    // Sends one command through a fresh session and blocks until the reply comes. An empty
    // optional means success, otherwise it holds the text shown to the client. The defaults
    // describe a trusted client, since this process's pid is not in the untrusted set and 1500 is
    // above the 501 floor.
    std::optional<std::string> ask(const std::string& command, pid_t pid = self,
                                   uid_t uid = kUser) {
        ClientSession session(helper, pid, uid);
        std::promise<std::optional<std::string>> reply;
        auto answered = reply.get_future();
        // The callback refers to a promise on this stack frame, which is sound because the
        // function does not return before the reply has been set.
        session.request(
            command, [&](std::optional<std::string> error) { reply.set_value(std::move(error)); });
        EXPECT_EQ(answered.wait_for(10s), std::future_status::ready);
        return answered.get();
    }

    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    // Read by the helper's trust callback at the time of a request, so a pid has to be inserted
    // before the request that should be refused.
    std::set<pid_t> untrusted;
    platform::netprefs::testing::ScratchStore scratch;
    std::shared_ptr<platform::log::testing::RecordingLog> log =
        std::make_shared<platform::log::testing::RecordingLog>();
    // The log's limits' time, moved only by the tests.
    platform::dispatch::testing::ManualClock clock;
    // Declared last because its initializer uses the members above and its trust callback reads
    // the untrusted set through this; it is therefore also destroyed first, while they still
    // exist.
    Helper helper{preferences,
                  [this](pid_t pid, uid_t uid) { return uid >= 501 && !untrusted.count(pid); },
                  [](std::int64_t, uid_t) { return true; },
                  scratch.paths().running,
                  nullptr,
                  log,
                  clock.clock()};
};

// The client's text and the technical cause travel in separate fields, and the message must hold
// the cause too. In the first case the reply is the client error's own text, DETAIL is the rename
// path followed by ": Read-only file system", and ERRNO is 30, taken from the system_error
// underneath. The last case has a cause but no platform error, hence no ERRNO at all.
TEST_F(HelperJournalTest, FailureEventsCarryTheCauseBesideTheClientsMessage) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string reply, detail, errnum;
    };
    const std::string rename = "rename /etc/marrowlink/network-services.plist";
    const Case cases[] = {
        {"a client error over a platform error",
         clientErrorOver(EROFS, rename, "代理恢复未获授权，请点击恢复代理重试"),
         "代理恢复未获授权，请点击恢复代理重试", rename + ": Read-only file system", "30"},
        {"a platform error, unchanged",
         std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open /x")),
         "open /x: Permission denied", "open /x: Permission denied", "13"},
        {"a client error with a cause of its own",
         std::make_exception_ptr(
             ClientError("没有可用的系统网络服务", "no enabled network service has proxies")),
         "没有可用的系统网络服务", "no enabled network service has proxies", "<absent>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preferences->enableError = c.error;
        // Events of earlier cases stay in the log, so the check is for one more than before. Three
        // failures in total also stay below the burst of ten that one user is allowed.
        const std::size_t before = log->withId(ids::failed).size();
        EXPECT_EQ(ask("enable"), c.reply);  // the client's text stays what it was
        const auto failed = log->withId(ids::failed);
        ASSERT_EQ(failed.size(), before + 1);
        const Entry& event = failed.back();
        EXPECT_EQ(field(event, "ERROR"), c.reply);
        EXPECT_EQ(field(event, "DETAIL"), c.detail);
        EXPECT_EQ(field(event, "ERRNO"), c.errnum);
        EXPECT_TRUE(contains(event.message, c.detail)) << event.message;
        tickOf(helper);  // pays the restore owed
    }
}

// The enable comes first so that there is something to restore. One failing restore must then
// yield two events, the failure itself and the note that a restore is still owed, both with the
// same cause.
TEST_F(HelperJournalTest, FailedRestoreTellsItsCauseInTheFailureAndTheOwedEvents) {
    ASSERT_EQ(ask("enable"), std::nullopt);
    preferences->failingRestores = 1;
    EXPECT_EQ(ask("restore"), "restore failed: store locked");
    for (const auto& id : {ids::failed, ids::restoreOwed}) {
        const auto events = log->withId(id);
        ASSERT_EQ(events.size(), 1u) << id;
        EXPECT_EQ(field(events[0], "DETAIL"), "restore failed: store locked");
    }
}

// The store's own failures, through the real store: the event names the file and what is wrong.
TEST(HelperStoreJournalTest, DamagedStoreIsNamedInTheFailure) {
    platform::netprefs::testing::ScratchStore scratch;
    // The plist is cut off after its first key, so the file exists and is readable but cannot be
    // parsed.
    platform::fs::writeFileAtomic(scratch.paths().store, "<plist><dict><key>Services</key>", 0644);
    // Reports root whatever user runs the test, so the store code can be exercised without real
    // privileges.
    struct Root final : EffectiveUser {
        uid_t id() const override { return 0; }
    };
    auto store = std::make_shared<ProxyPreferences>(
        scratch.dir() / "state",
        std::make_shared<platform::netprefs::FileNetworkPreferences>(scratch.paths()),
        std::make_shared<Root>());
    auto log = std::make_shared<platform::log::testing::RecordingLog>();
    Helper helper(
        store, [](pid_t, uid_t) { return true; }, [](std::int64_t, uid_t) { return true; },
        scratch.paths().running, nullptr, log);
    // Calls perform on the helper's own queue without a session in between; sync passes the
    // exception back to this thread, where it can be checked.
    EXPECT_THROW(helper.queue().sync([&] { helper.perform("enable", self, kUser); }), ClientError);
    const auto failed = log->withId(ids::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(field(failed[0], "ERROR"), "无法打开系统网络设置");
    EXPECT_TRUE(contains(field(failed[0], "DETAIL"), scratch.paths().store.string()))
        << field(failed[0], "DETAIL");
    EXPECT_TRUE(contains(failed[0].message, scratch.paths().store.string())) << failed[0].message;
}

// The source location recorded with an event must be that of the caller. Only the end of the path
// is compared, because what precedes it depends on where the tree was built.
TEST_F(HelperJournalTest, EventsNameTheCodeThatToldThem) {
    helper.startMonitoring();
    ASSERT_EQ(ask("enable"), std::nullopt);
    const auto started = log->withId(ids::started);
    const auto enabled = log->withId(ids::enabled);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(enabled.size(), 1u);
    // Not the wrapper that writes them for both.
    EXPECT_TRUE(started[0].file.ends_with("service/monitor.cpp")) << started[0].file;
    EXPECT_TRUE(enabled[0].file.ends_with("service/helper.cpp")) << enabled[0].file;
    EXPECT_NE(started[0].line, 0u);
}

// Keeps the readable message short while the SERVICES field loses nothing. With 1000 services the
// message names three and counts the other 997, and the full list has 999 commas between its 1000
// names. Enabling and restoring must both follow this.
TEST_F(HelperJournalTest, ManyServicesAreNamedInPartAndListedInFull) {
    preferences->services.clear();
    for (int i = 0; i < 1000; ++i)
        preferences->services.push_back("service-" + std::to_string(i));
    ASSERT_EQ(ask("enable"), std::nullopt);
    ASSERT_EQ(ask("restore"), std::nullopt);
    for (const auto& id : {ids::enabled, ids::restored}) {
        const auto events = log->withId(id);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(contains(events[0].message, "service-0, service-1, service-2 and 997 more"))
            << events[0].message;
        // The names alone come to more than 9000 characters, so this bound fails if the full list
        // ever gets into the message.
        EXPECT_LT(events[0].message.size(), 300u);
        const std::string all = field(events[0], "SERVICES");
        EXPECT_EQ(std::count(all.begin(), all.end(), ','), 999);
    }
}

// A failed enable leaves a restore owed even when nothing was altered. Paying it still writes a
// restored event, but one that gives the failed enable as its cause, omits SERVICES and says
// nothing had been changed.
TEST_F(HelperJournalTest, FailedEnableThatChangedNothingIsNotCalledARestore) {
    preferences->enableError = std::make_exception_ptr(
        ClientError("没有可用的系统网络服务", "no enabled network service has proxies"));
    preferences->services.clear();  // nothing to put back
    EXPECT_EQ(ask("enable"), "没有可用的系统网络服务");
    tickOf(helper);
    const auto restored = log->withId(ids::restored);
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(field(restored[0], "CAUSE"), "enable-failed");
    EXPECT_EQ(restored[0].field("SERVICES"), std::nullopt);
    EXPECT_TRUE(contains(restored[0].message, "had not been changed")) << restored[0].message;
    EXPECT_FALSE(contains(restored[0].message, "services:")) << restored[0].message;
}

// Fifty pids under one uid give a single refused event, and one pid under the next uid gives a
// second, so the limit is keyed by uid. Both uids pass the 501 floor, so the pid is what gets them
// refused. All 51 clients still receive the refusal text.
TEST_F(HelperJournalTest, RefusalsAreCountedPerUserNotPerProgram) {
    // Different processes (as hard links or copies would be), one user.
    for (pid_t pid = 100000; pid < 100050; ++pid) {
        untrusted.insert(pid);
        EXPECT_EQ(ask("ping", pid), "网络助手拒绝了未授权客户端");
    }
    untrusted.insert(100100);
    EXPECT_EQ(ask("ping", 100100, kUser + 1), "网络助手拒绝了未授权客户端");
    const auto refused = log->withId(ids::refused);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(field(refused[0], "CLIENT_UID"), std::to_string(kUser));
    EXPECT_EQ(field(refused[1], "CLIENT_UID"), std::to_string(kUser + 1));
}

// The budget limits what is logged, not what clients are told: all 40 requests get their error,
// but 10 events are written. Once the clock has moved 6.5 s, past the 6 s one token takes, the
// next failure is logged with SUPPRESSED at 40 - 10 = 30. Another user's failure in between
// neither waits for that token nor takes over the count.
TEST_F(HelperJournalTest, OneUsersErrorEventsHaveABudgetAndTheDroppedAreCountedLater) {
    preferences->enableError = std::make_exception_ptr(ClientError("系统代理设置失败", "commit"));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(ask("enable"), "系统代理设置失败");
    const auto burst = log->withId(ids::failed).size();
    EXPECT_EQ(burst, 10u);
    // Another user's are their own.
    tickOf(helper);
    EXPECT_EQ(ask("enable", self + 1, kUser + 1), "系统代理设置失败");
    EXPECT_EQ(field(log->withId(ids::failed).back(), "CLIENT_UID"), std::to_string(kUser + 1));
    // One token comes back every 6 s; the first event then counts those dropped.
    tickOf(helper);
    clock.advance(6500ms);
    EXPECT_EQ(ask("enable"), "系统代理设置失败");
    const Entry resumed = log->withId(ids::failed).back();
    EXPECT_EQ(field(resumed, "CLIENT_UID"), std::to_string(kUser));
    EXPECT_EQ(field(resumed, "SUPPRESSED"), std::to_string(40 - burst));
}

// The requirement file's problems, each told as itself once, and every change told apart from
// the refusals of the clients it turns away: those are limited, but the first under each new
// state of the file is logged, so that a client's try after a fix is never hidden.
// A file flipped faster than its budget allows is told once the budget allows, never lost.
class HelperRequirementJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp at once and the test body is not run, so nothing below may
        // be relied on for cleanup.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the requirement file must be root's";
        cs::testing::copyTestProgram(program);
        const cs::SigningInfo info =
            cs::sign(program, cs::testing::newEd25519KeyPem(), "com.marrowlink.mac");
        // The requirement is derived from the signature just made with a fresh key, so this text
        // accepts pid 4242 and has to be built anew in each test.
        good = cs::Requirement::designated(info).text() + "\n";
        signing->processes[4242] = info;
        helper.startMonitoring();
        helper.queue().sync([] {});  // the start-up recovery has run
    }

    // One decision, and the client refused when it is not trusted.
    bool decide() {
        // Asks for trust first, as that is what examines the file, then sends a refused client's
        // command through perform so that the refusal can be logged as well.
        const bool trusted = helper.trusted(4242, kUser);
        if (!trusted) {
            EXPECT_THROW(helper.queue().sync([&] { helper.perform("ping", 4242, kUser); }),
                         ClientError);
        }
        return trusted;
    }
    // The requirement file's events so far.
    std::vector<Entry> told() const {
        // Both kinds are collected in log order, so the last element is the most recently told
        // state of the file.
        std::vector<Entry> events;
        for (const Entry& e : log->entries())
            if (e.messageId == ids::requirementUnusable || e.messageId == ids::requirementInPlace)
                events.push_back(e);
        return events;
    }

    // Puts the same uid at the console that decide uses for the client.
    struct Console final : platform::ConsoleUser {
        uid_t uid() const override { return kUser; }
    };
    // The paths below are built from this directory, so it must stay ahead of them. The
    // requirement file itself does not exist until a test writes it.
    cs::testing::TempDir dir;
    const std::filesystem::path program = dir / "Marrowlink", file = dir / "requirement";
    std::string good;
    std::shared_ptr<cs::testing::FakeCodeSigning> signing =
        std::make_shared<cs::testing::FakeCodeSigning>();
    std::shared_ptr<platform::log::testing::RecordingLog> log =
        std::make_shared<platform::log::testing::RecordingLog>();
    platform::netprefs::testing::ScratchStore scratch;
    platform::dispatch::testing::ManualClock clock;
    Helper helper{std::make_shared<FakePreferences>(),
                  ClientTrust(std::make_shared<Console>(), file, signing),
                  [](std::int64_t, uid_t) { return true; },
                  scratch.paths().running,
                  nullptr,
                  log,
                  clock.clock()};
};

// Walks the file through six states with three decisions in each. A state adds one file event
// however many decisions see it, and an unusable one adds one logged refusal, making six events
// and five refusals at the end. The file goes missing twice and is told both times, so repeats are
// judged against the current state, not against everything told before. Six events also fit in the
// burst of ten.
TEST_F(HelperRequirementJournalTest, EachProblemIsToldOnceAsItselfAndItsFirstRefusalWithIt) {
    struct Step {
        const char* reason;  // "" once in place
        std::function<void()> change;
    };
    // Each unusable state is meant to have a single thing wrong. The good text is written with
    // mode 0666 so that only the mode is at fault, and the mode is put right before the owner is
    // changed.
    const Step steps[] = {
        {"missing", [] {}},
        {"unsafe-mode", [&] { platform::fs::writeFileAtomic(file, good, 0666); }},
        {"unsafe-owner",
         [&] {
             platform::fs::setMode(file, 0644);
             ASSERT_EQ(::chown(file.c_str(), kUser, 0), 0);
         }},
        {"unparseable", [&] { platform::fs::writeFileAtomic(file, "identifier\n", 0644); }},
        {"", [&] { platform::fs::writeFileAtomic(file, good, 0644); }},
        {"missing", [&] { platform::fs::removeFile(file); }},
    };
    std::size_t events = 0, refusals = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.reason);
        step.change();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(decide(), *step.reason == '\0');
        const auto now = told();
        ASSERT_EQ(now.size(), ++events);
        const Entry& event = now.back();
        EXPECT_EQ(field(event, "REQUIREMENT_FILE"), file.string());
        if (*step.reason) {
            EXPECT_EQ(event.messageId, ids::requirementUnusable);
            EXPECT_EQ(field(event, "REASON"), step.reason);
            EXPECT_TRUE(contains(field(event, "DETAIL"), file.string())) << field(event, "DETAIL");
            ++refusals;  // three refused, one of them logged
        } else {
            EXPECT_EQ(event.messageId, ids::requirementInPlace);
        }
        EXPECT_EQ(log->withId(ids::refused).size(), refusals);
    }
    // The first unusable event comes from the initial step, when no file had been written yet, so
    // it must carry the errno of the failed lookup.
    const auto missing = log->withId(ids::requirementUnusable).front();
    EXPECT_EQ(field(missing, "ERRNO"), std::to_string(ENOENT));
}

// Told as the file changes, with no client asking.
TEST_F(HelperRequirementJournalTest, AChangeIsToldWithoutAClient) {
    platform::fs::writeFileAtomic(file, good, 0644);
    platform::fs::setMode(file, 0666);
    // Polls the log until its latest file event has the given id and reason, for up to 60 s. It
    // uses real time because the change is noticed in the background, while the manual clock
    // serves the limits alone. An in-place event has no REASON, which is why the second call
    // expects the placeholder.
    const auto toldAs = [&](std::string_view id, const char* reason) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
            const auto now = told();
            if (!now.empty() && now.back().messageId == id && field(now.back(), "REASON") == reason)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(toldAs(ids::requirementUnusable, "unsafe-mode"));
    // The file is mended only after the first change has been told, so the two changes cannot
    // merge into one.
    platform::fs::setMode(file, 0644);
    EXPECT_TRUE(toldAs(ids::requirementInPlace, "<absent>"));
    // No decision was requested, so any refusal here would mean that watching the file had been
    // mistaken for a client's request.
    EXPECT_TRUE(log->withId(ids::refused).empty());
}

TEST_F(HelperRequirementJournalTest, AChangeHeldBackByTheBudgetIsToldOnceItAllows) {
    platform::fs::writeFileAtomic(file, good, 0644);
    EXPECT_TRUE(decide());
    // Flipped between two unsafe modes with a decision each time: the budget runs out.
    for (int i = 0; i < 12; ++i) {
        // Alternating 0666 and 0664 makes every round a real change although both modes are
        // unsafe. At most two of the ten events told can come from before the loop, so at least
        // eight are flips, which shows that a new mode counts as a change even when the file stays
        // unusable.
        platform::fs::setMode(file, i % 2 == 0 ? 0666 : 0664);
        EXPECT_FALSE(decide());
    }
    const std::size_t before = told().size();
    EXPECT_EQ(before, 10u);             // the budget's burst
    platform::fs::setMode(file, 0644);  // mended while the budget is spent
    // The client is trusted at once although the event is held back: the budget delays the
    // journal, not the decision.
    EXPECT_TRUE(decide());
    EXPECT_EQ(told().size(), before);
    clock.advance(std::chrono::seconds(7));
    // The file has not changed since the last decision. The held-back state comes out now because
    // the clock has moved far enough for one more event, and it is the current state that is told,
    // not one of the flips before it.
    EXPECT_TRUE(decide());
    ASSERT_EQ(told().size(), before + 1);
    EXPECT_EQ(told().back().messageId, ids::requirementInPlace);
    EXPECT_EQ(field(told().back(), "SUPPRESSED"), "2");  // the two flips never told
}

}  // namespace
