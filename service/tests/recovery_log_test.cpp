#include "service/recovery_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs/files.h"
#include "platform/log/testing/recording_log.h"
#include "platform/netprefs/testing/scratch_store.h"
#include "proxy/proxy_preferences.h"
#include "service/helper.h"

namespace {

namespace fs = platform::fs;
namespace ids = platform::log::ids;
using namespace std::chrono_literals;

// What start-up recovery does on its own reaches the journal as events of their own, before the
// restore's failure or success.
TEST(RecoveryLogTest, StartUpTellsOfAJournalSetAsideAndAStorePutBack) {
    platform::netprefs::testing::ScratchStore scratch;
    const auto state = scratch.dir() / "state";
    const auto journal = state / ProxyPreferences::journalName;
    fs::createDirectories(state, 0700);
    fs::writeFileAtomic(journal, "not a property list", 0600);
    // The store's last write lost its name.
    scratch.writeOneService();
    std::filesystem::rename(scratch.paths().store,
                            scratch.dir() / ".network-services.plist.Ab12Cd");

    auto log = std::make_shared<platform::log::testing::RecordingLog>();
    auto preferences = std::make_shared<ProxyPreferences>(
        state, std::make_shared<platform::netprefs::FileNetworkPreferences>(scratch.paths()),
        std::make_shared<ProcessEffectiveUser>(), nullptr, std::make_shared<RecoveryLog>(log));
    Helper helper(
        preferences, [](pid_t, uid_t) { return true; }, [](std::int64_t, uid_t) { return true; },
        scratch.paths().running, nullptr, log);
    helper.startMonitoring();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log->withId(ids::failed).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);

    const auto stored = log->withId(ids::storeRecovered);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].priority, platform::log::Priority::warning);
    EXPECT_EQ(stored[0].field("STORE"), scratch.paths().store.string());
    EXPECT_TRUE(fs::exists(scratch.paths().store));

    const auto aside = log->withId(ids::journalSetAside);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].priority, platform::log::Priority::error);
    EXPECT_EQ(aside[0].field("JOURNAL"), journal.string());
    ASSERT_TRUE(aside[0].field("SET_ASIDE_AS"));
    EXPECT_EQ(fs::readFile(*aside[0].field("SET_ASIDE_AS")), "not a property list");
    EXPECT_NE(aside[0].field("ERROR")->find("not a property list"), std::string::npos);
    ASSERT_EQ(log->withId(ids::failed).size(), 1u);  // that one restore, and no more
    EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
