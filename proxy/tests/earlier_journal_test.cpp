/*
 * Checks how a recovery journal is moved from one directory to another by EarlierJournal::adopt,
 * which reports whether it took anything over. The success path writes a real journal with
 * ProxyPreferences, adopts it, then restores from the new place. The other two tests require that
 * a refused or failed adoption leaves the source as it was.
 */
#include "proxy/earlier_journal.h"

#include <system_error>

#include "proxy/tests/proxy_fixture.h"

namespace proxytest {
namespace {

namespace fs = platform::fs;

class EarlierJournalTest : public ProxyFixture {
  protected:
    const std::filesystem::path earlierDir = dir / "Library" / "NetworkState";
    const std::filesystem::path earlier = earlierDir / "proxy-recovery.plist";
};

// An earlier build crashed with the proxies pointing at us: after the move the ordinary
// recovery of the new directory puts every setting back.
TEST_F(EarlierJournalTest, AJournalLeftByAnEarlierBuildIsRestoredFromTheNewDirectory) {
    writeStore(standardServices());
    auto network = std::make_shared<platform::netprefs::FileNetworkPreferences>(paths);
    // Built directly rather than with make(), because make() uses the new directory. The fixed
    // user is 0, since enable refuses other effective users.
    ProxyPreferences(earlierDir, network, std::make_shared<FixedUser>(0)).enable(8303, 1500);
    ASSERT_TRUE(fs::exists(earlier));
    // Read before the move, so the adopted file can be compared byte for byte.
    const std::string bytes = fs::readFile(earlier);

    EXPECT_TRUE(EarlierJournal::adopt(earlier, state));
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_EQ(fs::readFile(journal), bytes);
    EXPECT_EQ(modeOf(journal), 0600u);
    EXPECT_EQ(modeOf(state), 0700u);

    auto preferences = make();
    ASSERT_TRUE(preferences->needsRecovery());
    preferences->restore();
    EXPECT_EQ(storedConfigurations(), restoredStandard());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(EarlierJournal::adopt(earlier, state));  // nothing left to take over
}

TEST_F(EarlierJournalTest, NothingMovesUnlessAnEarlierJournalCanBeTakenOverWhole) {
    struct Case {
        const char* name;
        bool earlierFile, earlierOther, currentJournal;
    };
    const Case cases[] = {
        {"no earlier journal", false, false, false},
        {"a current journal is restored first", true, false, true},
        {"not a regular file", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both trees are cleared for each case, or a journal from the previous one would decide
        // the result.
        std::filesystem::remove_all(dir / "Library");
        std::filesystem::remove_all(state);
        std::filesystem::create_directories(earlierDir);
        if (c.earlierFile) fs::writeNewFile(earlier, "earlier", 0600);
        // The link's target is never created, so the assertion below asks about the link itself;
        // following it would find nothing.
        if (c.earlierOther) std::filesystem::create_symlink(dir / "elsewhere", earlier);
        if (c.currentJournal) {
            fs::createDirectories(state, 0700);
            fs::writeNewFile(journal, "current", 0600);
        }

        EXPECT_FALSE(EarlierJournal::adopt(earlier, state));
        if (c.earlierFile) {
            EXPECT_EQ(fs::readFile(earlier), "earlier");
        }
        if (c.earlierOther) {
            EXPECT_TRUE(std::filesystem::is_symlink(earlier));
        }
        if (c.currentJournal) {
            EXPECT_EQ(fs::readFile(journal), "current");
        } else {
            EXPECT_FALSE(fs::exists(state));  // no directory made for nothing
        }
    }
}

TEST_F(EarlierJournalTest, AFailedMoveLeavesTheEarlierJournalInPlace) {
    fs::createDirectories(earlierDir, 0700);
    fs::writeNewFile(earlier, "earlier", 0600);
    fs::writeNewFile(dir / "file", "in the way", 0600);
    // "file" is a regular file, so no directory can be created beneath it and the move fails
    // before the source is touched.
    EXPECT_THROW(EarlierJournal::adopt(earlier, dir / "file" / "state"), std::system_error);
    EXPECT_EQ(fs::readFile(earlier), "earlier");
}

}  // namespace
}  // namespace proxytest
