/*
 * Tests publishing to the running state file, which the helper shares with the preferences code
 * that applies network settings. Each test publishes one key at a time into a scratch store and
 * reads the file back. Together they check that writers leave each other's keys alone, that
 * unparsable content is discarded, and that an unchanged file is not replaced.
 */
#include "proxy/running_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/fs/files.h"
#include "platform/netprefs/network_preferences.h"
#include "platform/netprefs/testing/scratch_store.h"

using platform::plist::Value;

namespace {

Value readBack(const std::filesystem::path& file) {
    return platform::plist::parse(platform::fs::readFile(file));
}

}  // namespace

TEST(RunningState, PublishSetsAndRemovesOnlyItsKeyAndApplyKeepsIt) {
    platform::netprefs::testing::ScratchStore scratch;
    const auto file = scratch.paths().running;

    RunningState::publish(file, RunningState::restoreOwedKey, Value::boolean(true));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // Apply rewrites the services and keeps the helper's key.
    platform::netprefs::FileNetworkPreferences preferences(scratch.paths());
    auto session = preferences.open("test");
    ASSERT_TRUE(session && session->lock());
    ASSERT_TRUE(session->apply());
    Value root = readBack(file);
    EXPECT_TRUE(root.contains("Services"));
    EXPECT_EQ(root.get("RestoreOwed"), Value::boolean(true));

    // A second writer keeps the first one's keys; removal touches only its own.
    RunningState::publish(file, RunningState::ownerKey, Value::dictionary());
    // An empty optional removes the key, whereas the empty dictionary above is a value and keeps
    // Owner present.
    RunningState::publish(file, RunningState::restoreOwedKey, std::nullopt);
    root = readBack(file);
    EXPECT_FALSE(root.contains("RestoreOwed"));
    EXPECT_TRUE(root.contains("Owner"));
    EXPECT_TRUE(root.contains("Services"));
    // The value is the name passed to open, so the entry written by apply has survived both later
    // publishes.
    EXPECT_EQ(root.get("AppliedBy"), Value::string("test"));
}

TEST(RunningState, UnreadableFileIsStartedAfresh) {
    platform::netprefs::testing::ScratchStore scratch;
    const auto file = scratch.paths().running;
    platform::fs::createDirectories(file.parent_path(), 0755);
    platform::fs::writeFileAtomic(file, "not a property list", 0644);
    RunningState::publish(file, RunningState::restoreOwedKey, Value::boolean(false));
    // Comparing the whole key list shows that nothing of the old text was carried over.
    EXPECT_EQ(readBack(file).keys(), std::vector<std::string>{"RestoreOwed"});
}

// Publishing what the file already says leaves it alone; one with another mode is replaced.
TEST(RunningState, UnchangedStateIsNotRewrittenUnlessItsModeIsWrong) {
    platform::netprefs::testing::ScratchStore scratch;
    const auto file = scratch.paths().running;
    RunningState::publish(file, RunningState::restoreOwedKey, Value::boolean(true));
    struct stat first {
    }, second{};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    RunningState::publish(file, RunningState::restoreOwedKey, Value::boolean(true));
    ASSERT_EQ(::stat(file.c_str(), &second), 0);
    // A replaced file would have a new inode, so an equal one shows that the second publish wrote
    // nothing.
    EXPECT_EQ(second.st_ino, first.st_ino);

    // chmod keeps the inode, so the different one seen below can only come from publish replacing
    // the file.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    RunningState::publish(file, RunningState::restoreOwedKey, Value::boolean(true));
    ASSERT_EQ(::stat(file.c_str(), &second), 0);
    EXPECT_NE(second.st_ino, first.st_ino);
    EXPECT_EQ(second.st_mode & 07777, 0644u);
    EXPECT_EQ(readBack(file).get("RestoreOwed"), Value::boolean(true));
}
