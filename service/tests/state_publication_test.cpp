// What the helper publishes of its session in the running state: the owner of the change and
// whether a restore is owed, after every change of the session.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "platform/fs/files.h"
#include "platform/netprefs/plist.h"
#include "platform/netprefs/testing/scratch_store.h"
#include "proxy/running_state.h"
#include "service/helper.h"
#include "service/tests/fake_preferences.h"
#include "service/tests/helper_queue.h"

namespace {

using platform::plist::Value;

const uid_t user = 501;
const pid_t self = ::getpid();

class StatePublicationTest : public ::testing::Test {
  protected:
    // The command's error text, or none on success.
    std::optional<std::string> perform(const std::string& command, pid_t pid = self) {
        std::optional<std::string> error;
        helper.queue().sync([&] {
            try {
                helper.perform(command, pid, user);
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        return error;
    }

    void tick() { tickOf(helper); }

    Value published() const { return platform::plist::parse(platform::fs::readFile(running)); }

    // "RestoreOwed", and the owner as (UID, PID, Port), or none when there is no "Owner".
    struct Published {
        std::optional<bool> restoreOwed;
        std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> owner;
        bool operator==(const Published&) const = default;
    };
    Published state() const {
        const Value root = published();
        Published result;
        if (auto owed = root.get("RestoreOwed")) result.restoreOwed = owed->asBoolean();
        if (auto owner = root.get("Owner")) {
            auto field = [&](const char* key) {
                return owner->get(key).value().asInteger().value();
            };
            result.owner = {field("UID"), field("PID"), field("Port")};
        }
        return result;
    }

    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>();
    std::set<pid_t> untrusted;  // read on the operations queue only
    platform::netprefs::testing::ScratchStore scratch;
    std::filesystem::path running = scratch.paths().running;
    Helper helper{preferences, [this](pid_t pid, uid_t) { return !untrusted.count(pid); },
                  [](std::int64_t, uid_t) { return true; }, running};
};

using Owner = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

TEST_F(StatePublicationTest, StartUpPublishesThatNothingIsOwed) {
    helper.startMonitoring();
    helper.queue().sync([] {});
    EXPECT_EQ(state(), (Published{false, std::nullopt}));
}

TEST_F(StatePublicationTest, AJournalLeftFromBeforeIsOwedUntilItIsRestored) {
    preferences->journal = true;
    preferences->failingRestores = 1000;  // every tick fails until told otherwise
    helper.startMonitoring();
    helper.queue().sync([] {});
    EXPECT_EQ(state(), (Published{true, std::nullopt}));
    helper.queue().sync([&] { preferences->failingRestores = 0; });
    tick();
    EXPECT_EQ(state(), (Published{false, std::nullopt}));
}

TEST_F(StatePublicationTest, OwnerAndRestoreOwedFollowEveryChangeAndOtherKeysStay) {
    RunningState::publish(running, "Services", Value::array());

    ASSERT_EQ(perform("enable:8305"), std::nullopt);
    EXPECT_EQ(state(), (Published{false, Owner{user, self, 8305}}));

    // A failed enable leaves the restore owed, with the journal possibly written.
    preferences->enableError = std::make_exception_ptr(std::runtime_error("store locked"));
    ASSERT_NE(perform("enable:8303"), std::nullopt);
    EXPECT_EQ(state(), (Published{true, Owner{user, self, 8303}}));

    ASSERT_EQ(perform("restore"), std::nullopt);
    EXPECT_EQ(state(), (Published{false, std::nullopt}));
    EXPECT_TRUE(published().contains("Services"));
}

TEST_F(StatePublicationTest, ALostOwnerWhoseRestoreFailsLeavesTheRestoreOwed) {
    ASSERT_EQ(perform("enable"), std::nullopt);
    helper.queue().sync([&] { untrusted.insert(self); });
    preferences->failingRestores = 1;
    tick();
    EXPECT_EQ(state(), (Published{true, Owner{user, self, 8303}}));
    tick();
    EXPECT_EQ(state(), (Published{false, std::nullopt}));
}

TEST_F(StatePublicationTest, APublicationThatFailsFailsNoRequestAndIsRetriedByTheTick) {
    // The running state's directory cannot be made: its place is taken by a file.
    const auto blocked = scratch.dir() / "blocked";
    platform::fs::writeNewFile(blocked, "", 0644);
    Helper blockedHelper{preferences, [](pid_t, uid_t) { return true; },
                         [](std::int64_t, uid_t) { return true; }, blocked / "proxies.plist"};
    blockedHelper.queue().sync(
        [&] { EXPECT_NO_THROW(blockedHelper.perform("restore", self, user)); });
    EXPECT_FALSE(platform::fs::exists(blocked / "proxies.plist"));

    // Here: the first publication fails, and the next tick publishes what it missed.
    platform::fs::createDirectories(running.parent_path(), 0755);
    platform::fs::createDirectories(running, 0755);  // a directory where the file belongs
    ASSERT_EQ(perform("enable:8304"), std::nullopt);
    std::filesystem::remove(running);
    tick();
    EXPECT_EQ(state(), (Published{false, Owner{user, self, 8304}}));
}

}  // namespace
