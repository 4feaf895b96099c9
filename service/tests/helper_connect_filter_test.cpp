// The helper's first, cheap question about a new connection: whether its user could ever be
// served at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>

#include "platform/codesign/testing/fake_code_signing.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/log/testing/recording_log.h"
#include "platform/netprefs/testing/scratch_store.h"
#include "service/helper.h"
#include "service/tests/fake_preferences.h"

namespace {

class Console final : public platform::ConsoleUser {
  public:
    uid_t uid() const override {
        if (fail) throw std::runtime_error("logind gone");
        return user;
    }
    std::atomic<uid_t> user{1500};
    std::atomic<bool> fail{false};
};

TEST(HelperConnectFilterTest, OnlyRootAndTheConsoleUserMayConnect) {
    platform::codesign::testing::TempDir dir;
    platform::netprefs::testing::ScratchStore scratch;
    auto console = std::make_shared<Console>();
    auto log = std::make_shared<platform::log::testing::RecordingLog>();
    Helper helper(
        std::make_shared<FakePreferences>(),
        ClientTrust(console, dir / "requirement",
                    std::make_shared<platform::codesign::testing::FakeCodeSigning>()),
        [](std::int64_t, uid_t) { return true; }, scratch.paths().running, nullptr, log);

    struct Case {
        uid_t console, uid;
        bool may;
    };
    const Case cases[] = {
        {1500, 1500, true},   {1500, 0, true},    {1500, 1501, false},
        {1500, 65534, false}, {0, 0, true},       {0, 1500, false},  // nobody at the console
        {1501, 1500, false},  {1501, 1501, true},                    // the seat changed hands
    };
    for (const Case& c : cases) {
        console->user = c.console;
        EXPECT_EQ(helper.mayConnect(c.uid), c.may) << c.console << " " << c.uid;
    }
    // Each user turned away is told once a minute, whatever the number of connections.
    console->user = 1500;
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(helper.mayConnect(4242));
    std::map<std::string, int> refusedUsers;
    for (const auto& e : log->withId(platform::log::ids::refused)) {
        EXPECT_EQ(e.field("REASON"), "not-console-user");
        ++refusedUsers[e.field("CLIENT_UID").value_or("")];
    }
    EXPECT_EQ(refusedUsers,
              (std::map<std::string, int>{{"1500", 1}, {"1501", 1}, {"65534", 1}, {"4242", 1}}));

    // When logind cannot be asked, the full decision (which then refuses) is left to decide.
    console->fail = true;
    EXPECT_TRUE(helper.mayConnect(1501));
    EXPECT_FALSE(helper.trusted(::getpid(), 1501));
}

}  // namespace
