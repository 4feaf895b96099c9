#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "model/client_error.h"
#include "platform/desktop/testing/fake_desktop_settings.h"
#include "proxy/tests/proxy_fixture.h"

namespace proxytest {
namespace {
// Every file fsynced by this process, by the path its descriptor names.
std::vector<std::filesystem::path> synced;
}  // namespace
}  // namespace proxytest

// Takes the place of libc's fsync for the code under test, which is linked into this binary.
extern "C" int fsync(int fd) {
    std::error_code ignored;
    proxytest::synced.push_back(
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored));
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace proxytest {
namespace {

namespace fs = platform::fs;

// What a power cut leaves on disk, as the file system's own check leaves it, and the start-up
// that follows: nothing the journal holds is lost.
class PowerCutTest : public ProxyFixture {
  protected:
    void SetUp() override { writeStore(standardServices()); }

    std::string clientError(const std::function<void()>& call) {
        try {
            call();
        } catch (const ClientError& e) {
            return e.message();
        }
        return "(no error)";
    }

    // The store's name lost while its last write, fsynced, is there under its temporary name.
    void loseStoreName() {
        std::filesystem::rename(paths.store, dir / ".network-services.plist.Ab12Cd");
    }

    bool synced(const std::filesystem::path& path) {
        return std::find(proxytest::synced.begin(), proxytest::synced.end(), path) !=
               proxytest::synced.end();
    }
};

TEST_F(PowerCutTest, AStoreWhoseLastWriteLostItsNameIsPutBackBeforeRecovery) {
    struct Case {
        const char* name;
        std::function<void()> cut;
    };
    const Case cases[] = {
        // Enable's commit: the directory's entry for the store never reached the disk.
        {"during enable", [&] { make()->enable(8303, kConsoleUID); }},
        // Restore's commit, and then the journal's removal, which did not reach it either.
        {"during restore",
         [&] {
             make()->enable(8303, kConsoleUID);
             const std::string bytes = fs::readFile(journal);
             make()->restore();
             fs::writeFileAtomic(journal, bytes, 0600);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        writeStore(standardServices());
        c.cut();
        loseStoreName();
        events->told.clear();
        auto started = make();
        EXPECT_TRUE(started->needsRecovery());
        EXPECT_EQ(events->told,
                  std::vector<std::string>{"store " + paths.store.string() + " " +
                                           (dir / ".network-services.plist.Ab12Cd").string()});
        started->restore();
        EXPECT_EQ(storedConfigurations(), restoredStandard());
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_TRUE(fs::staleTemporaries(paths.store).empty());
    }
}

// No store and nothing to put back in its place: the journal is the only copy of the earlier
// settings, so the restore fails and keeps it until the store is back.
TEST_F(PowerCutTest, AMissingStoreWithAJournalIsAFailureThatKeepsTheJournal) {
    make()->enable(8303, kConsoleUID);
    const std::string enabled = fs::readFile(paths.store);
    fs::removeFile(paths.store);
    auto prefs = make();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(clientError([&] { prefs->restore(); }), "无法打开系统网络设置");
        EXPECT_TRUE(prefs->needsRecovery());
        EXPECT_FALSE(fs::exists(paths.store));  // nothing written in its place
    }
    EXPECT_EQ(clientError([&] { prefs->enable(8303, kConsoleUID); }), "无法打开系统网络设置");
    EXPECT_TRUE(events->asides.empty());
    // An administrator puts the store back (from a copy taken while enabled, say).
    fs::writeFileAtomic(paths.store, enabled, 0644);
    prefs->restore();
    EXPECT_EQ(storedConfigurations(), restoredStandard());
    EXPECT_FALSE(fs::exists(journal));
}

// Every removal a later step relies on reaches the disk before the next step: the journal's
// removal after a restore, the store's and each user's desktop journal alike. Otherwise the name
// may come back after a crash, naming an inode reused by then.
TEST_F(PowerCutTest, JournalRemovalsReachTheDiskBeforeTheyCount) {
    auto fake = std::make_shared<platform::desktop::testing::FakeDesktop>();
    fake->targets[platform::desktop::gnomeTarget].values["mode"] = "'auto'";
    auto desktop = std::make_shared<DesktopProxy>(
        std::make_shared<platform::desktop::testing::FakeDesktopSettings>(fake),
        state / "desktop-recovery.plist", paths.running, "/run/user", events);
    auto network = std::make_shared<platform::netprefs::FileNetworkPreferences>(paths);
    ProxyPreferences prefs(state, network, std::make_shared<FixedUser>(0), desktop, events);
    prefs.enable(8303, kConsoleUID);
    const auto desktopJournal = state / "desktop-recovery-1500.plist";
    ASSERT_TRUE(fs::exists(desktopJournal));

    proxytest::synced.clear();
    prefs.restore();
    ASSERT_FALSE(fs::exists(journal));
    ASSERT_FALSE(fs::exists(desktopJournal));
    // The store's commit syncs its own directory; the journals' directory is synced after both
    // removals (the last sync of it comes after the desktop's restore).
    EXPECT_TRUE(synced(dir));
    const auto count = std::count(proxytest::synced.begin(), proxytest::synced.end(), state);
    EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace proxytest
