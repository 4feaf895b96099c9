#include "proxy/desktop_proxy.h"

#include <sys/stat.h>

#include "model/client_error.h"
#include "platform/desktop/testing/fake_desktop_settings.h"
#include "proxy/running_state.h"
#include "proxy/tests/proxy_fixture.h"

namespace proxytest {
namespace {

namespace desktop = platform::desktop;
namespace fs = platform::fs;
using desktop::Values;
using desktop::testing::FakeDesktop;
using desktop::testing::FakeDesktopSettings;

// Turns the outcome of a call into text, so that one comparison checks both that it threw and what
// the user would be shown.
std::string message(const std::function<void()>& call) {
    try {
        call();
    } catch (const ClientError& e) {
        return e.message();
    } catch (const std::exception& e) {
        // The prefix keeps an exception of another type from passing for the expected ClientError
        // text, while its what() still appears in the test output.
        return std::string("(another error) ") + e.what();
    }
    return "(no error)";
}

// The store and its journal as in the other proxy tests, with a desktop in memory behind them.
class DesktopProxyTest : public ProxyFixture {
  protected:
    // Leaves some managed keys unset on purpose, such as https/host and socks/host for GNOME and
    // httpsProxy for KDE: enable adds them, so restore has to remove them again and not just write
    // old values back.
    void SetUp() override {
        writeStore(standardServices());
        auto& gnome = fake->targets[desktop::gnomeTarget].values;
        gnome["mode"] = "'auto'";
        gnome["http/host"] = "'proxy.example.net'";
        gnome["http/port"] = "3128";
        // The type prefix belongs to the stored text. A restore that parsed the number and wrote
        // back a plain "1080" would fail the comparison with `before`.
        gnome["socks/port"] = "uint32 1080";  // typed as the user left it
        auto& kde = fake->targets[desktop::kdeTarget].values;
        kde["ProxyType"] = "0";
        kde["httpProxy"] = " http://proxy.example.net 3128";
        // Has to follow the seeding above, since later comparisons take this copy as the user's
        // original state.
        before = fake->targets;
        // Every desktop write must find the journal already on disk.
        fake->before = [this](const std::string& step) {
            // Once true the flag stays true, so a test has to read it before a later write could
            // set it.
            if (step == "write" && !journaledAtWrite) journaledAtWrite = fs::exists(desktopJournal);
        };
    }

    std::unique_ptr<ProxyPreferences> prefs() {
        auto network = std::make_shared<platform::netprefs::testing::FaultyNetworkPreferences>(
            std::make_shared<platform::netprefs::FileNetworkPreferences>(paths), faults);
        auto proxy =
            std::make_shared<DesktopProxy>(std::make_shared<FakeDesktopSettings>(fake),
                                           legacyJournal, paths.running, "/run/user", events);
        return std::make_unique<ProxyPreferences>(state, network, std::make_shared<FixedUser>(0),
                                                  proxy, events);
    }

    // Looks the target up at each use, because tests assign whole maps to fake->targets and a
    // reference kept across that could dangle.
    Values& gnome() { return fake->targets[desktop::gnomeTarget].values; }
    Values& kde() { return fake->targets[desktop::kdeTarget].values; }

    // Target -> State as published.
    std::map<std::string, std::string> published() {
        // Maps each target to its state, and checks on the way that the entry belongs to the
        // console user. A file without the desktop key gives an empty map.
        std::map<std::string, std::string> out;
        auto root = platform::plist::parse(fs::readFile(paths.running));
        auto list = root.get(RunningState::desktopKey);
        for (std::size_t i = 0; list && i < list->size(); ++i) {
            auto entry = *list->at(i);
            EXPECT_EQ(entry.get("UID"), Value::integer(kConsoleUID));
            out[*entry.get("Target")->asString()] = *entry.get("State")->asString();
        }
        return out;
    }

    void expectPointedAt(int port) {
        const std::string p = std::to_string(port);
        EXPECT_EQ(gnome()["mode"], "'manual'");
        for (const std::string protocol : {"http", "https", "socks"}) {
            EXPECT_EQ(gnome()[protocol + "/host"], "'127.0.0.1'");
            EXPECT_EQ(gnome()[protocol + "/port"], p);
        }
        EXPECT_EQ(kde()["ProxyType"], "1");
        EXPECT_EQ(kde()["httpProxy"], "http://127.0.0.1 " + p);
        EXPECT_EQ(kde()["httpsProxy"], "http://127.0.0.1 " + p);
        EXPECT_EQ(kde()["socksProxy"], "socks://127.0.0.1 " + p);
    }

    std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>();
    std::map<std::string, desktop::TargetState> before;
    bool journaledAtWrite = false;
    // The path handed to DesktopProxy. A user's own journal sits beside it with the UID added to
    // the name, as in the next field for user 1500.
    const std::filesystem::path legacyJournal = state / "desktop-recovery.plist";
    const std::filesystem::path desktopJournal = state / "desktop-recovery-1500.plist";
};

TEST_F(DesktopProxyTest, EnableJournalsFirstAndRestorePutsEveryValueAndAbsenceBack) {
    auto p = prefs();
    p->enable(8303, kConsoleUID);
    expectPointedAt(8303);
    EXPECT_TRUE(journaledAtWrite);
    // With a single write, the flag checked above covers all of them: nothing reached the desktop
    // before the journal was on disk.
    EXPECT_EQ(fake->writes.size(), 1u);  // one write for both targets
    EXPECT_EQ(modeOf(desktopJournal), 0600u);
    EXPECT_EQ(published(),
              (std::map<std::string, std::string>{{"gnome", "applied"}, {"kde", "applied"}}));

    p->restore();
    // Compares whole maps, so a leftover key such as https/host fails just as a wrong value does.
    EXPECT_EQ(fake->targets, before);  // values, absences and the odd type alike
    EXPECT_FALSE(fs::exists(desktopJournal));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(published(),
              (std::map<std::string, std::string>{{"gnome", "restored"}, {"kde", "restored"}}));
}

// Only what still points at us goes back; mode and ProxyType only while manual and something
// was ours.
TEST_F(DesktopProxyTest, ValuesTheUserChangedSinceStay) {
    // The edits are made between enable and restore. The expected result is the original values
    // overlaid with the After values, so anything that should survive the restore has to be listed
    // there, even a port that enable wrote.
    struct Case {
        const char* name;
        Values gnomeEdits;
        Values kdeEdits;
        Values gnomeAfter;  // expected, beyond the original values
        Values kdeAfter;
    };
    // Host and port are judged as a pair. In the first case http/host is the user's, so http/port
    // stays at 8303 beside it, yet mode returns to 'auto' because https and socks were still ours.
    // In the second, port 9999 makes the https pair the user's although the host is still
    // 127.0.0.1. In the last, no pair is ours, so mode stays 'manual' and all three ports stay at
    // 8303.
    const Case cases[] = {
        {"http host",
         {{"http/host", "'mine.example'"}},
         {{"httpProxy", "http://mine 1"}},
         {{"http/host", "'mine.example'"}, {"http/port", "8303"}},
         {{"httpProxy", "http://mine 1"}}},
        {"a port outside ours",
         {{"https/port", "9999"}},
         {{"socksProxy", "socks://127.0.0.1 9999"}},
         {{"https/host", "'127.0.0.1'"}, {"https/port", "9999"}},
         {{"socksProxy", "socks://127.0.0.1 9999"}}},
        {"mode switched off", {{"mode", "'none'"}}, {{"ProxyType", "0"}}, {{"mode", "'none'"}}, {}},
        {"KDE's host:port form still counts as ours",
         {},
         {{"httpProxy", "http://127.0.0.1:8303"}},
         {},
         {}},
        {"every protocol changed: mode stays manual",
         {{"http/host", "'a'"}, {"https/host", "'b'"}, {"socks/host", "'c'"}},
         {{"httpProxy", "x 1"}, {"httpsProxy", "x 2"}, {"socksProxy", "x 3"}},
         {{"mode", "'manual'"},
          {"http/host", "'a'"},
          {"https/host", "'b'"},
          {"socks/host", "'c'"},
          {"http/port", "8303"},
          {"https/port", "8303"},
          {"socks/port", "8303"}},
         {{"ProxyType", "1"}, {"httpProxy", "x 1"}, {"httpsProxy", "x 2"}, {"socksProxy", "x 3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from the seeded desktop, as the previous one left the user's edits
        // behind. Its journal is already gone, so the next enable records these values afresh.
        fake->targets = before;
        auto p = prefs();
        p->enable(8303, kConsoleUID);
        for (const auto& [k, v] : c.gnomeEdits)
            gnome()[k] = v;
        for (const auto& [k, v] : c.kdeEdits)
            kde()[k] = v;
        p->restore();
        Values wantGnome = before[desktop::gnomeTarget].values;
        Values wantKde = before[desktop::kdeTarget].values;
        for (const auto& [k, v] : c.gnomeAfter)
            wantGnome[k] = v;
        for (const auto& [k, v] : c.kdeAfter)
            wantKde[k] = v;
        EXPECT_EQ(gnome(), wantGnome);
        EXPECT_EQ(kde(), wantKde);
        EXPECT_FALSE(fs::exists(desktopJournal));
    }
}

TEST_F(DesktopProxyTest,
       WithoutASessionBusOrAnAccountEnableSkipsTheDesktopAndStillChangesTheStore) {
    for (bool noAccount : {false, true}) {
        SCOPED_TRACE(noAccount ? "no account" : "no session bus");
        // Gives each pass a single reason to skip: the first has no bus, the second has a bus but
        // no account.
        fake->bus = noAccount;
        fake->before = [noAccount](const std::string& step) {
            // NoDesktopError means there is no desktop to change and enable goes on without it. A
            // DesktopError, as thrown in the tests below, makes enable fail instead.
            if (noAccount && step == "open:user")
                throw desktop::NoDesktopError("no account for the user");
        };
        auto p = prefs();
        p->enable(8303, kConsoleUID);
        EXPECT_TRUE(fake->writes.empty());
        EXPECT_FALSE(fs::exists(desktopJournal));
        EXPECT_TRUE(fs::exists(journal));
        // The port in the store shows that the skipped desktop did not roll the store back.
        EXPECT_EQ(storedConfigurations()[1]->get("HTTPPort"), Value::integer(8303));
        EXPECT_EQ(published(),
                  (std::map<std::string, std::string>{{"gnome", "skipped"}, {"kde", "skipped"}}));
        // Puts the store back, so that the second pass does not start on the journal of the first.
        p->restore();
    }
}

TEST_F(DesktopProxyTest, RestoreWithTheUsersBusGoneGoesThroughAPrivateBus) {
    auto p = prefs();
    p->enable(8303, kConsoleUID);
    // Taken away only after enable, so that a journal exists. Enable without a bus would have
    // skipped the desktop and left nothing to restore.
    fake->bus = false;  // logged out
    fake->calls.clear();
    p->restore();
    // The user's session is tried first. With its bus gone, restore opens a private one and reads
    // the values again there before writing, since what goes back depends on what the desktop
    // holds now.
    EXPECT_EQ(fake->calls,
              (std::vector<std::string>{"open:user", "read", "open:private", "read", "write"}));
    EXPECT_EQ(fake->targets, before);
}

// The store is already changed when the desktop write fails, so enable has to undo it and remove
// its journal. The desktop journal was written before the attempt and stays, which leaves that
// part for a later restore.
TEST_F(DesktopProxyTest, AFailedDesktopWriteFailsEnablePutsTheStoreBackAndOwesTheDesktop) {
    fake->before = [](const std::string& step) {
        if (step == "write") throw desktop::DesktopError("dconf refused the change");
    };
    auto p = prefs();
    EXPECT_EQ(message([&] { p->enable(8303, kConsoleUID); }), "系统代理设置失败");
    EXPECT_EQ(storedConfigurations(), restoredStandard());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(desktopJournal));
    EXPECT_TRUE(p->desktopNeedsRecovery());
    EXPECT_EQ(published(),
              (std::map<std::string, std::string>{{"gnome", "failed"}, {"kde", "failed"}}));
    // Lets the write through, so that the same object can finish the restore that is still owed.
    fake->before = nullptr;
    p->restore();
    EXPECT_EQ(fake->targets, before);
    EXPECT_FALSE(p->desktopNeedsRecovery());
}

// The store goes back first and on its own: a desktop that fails keeps only its own journal.
TEST_F(DesktopProxyTest, AFailedDesktopRestoreLeavesTheStoreRestoredAndOnlyItsJournalOwed) {
    auto p = prefs();
    p->enable(8303, kConsoleUID);
    // Fails restore at each of its steps in turn. The first pass already puts the store back and
    // removes its journal, so the later passes also show that restore still tries the desktop, and
    // still reports its failure, when only the desktop journal is left.
    for (const char* failing : {"open:user", "read", "write"}) {
        SCOPED_TRACE(failing);
        fake->before = [failing](const std::string& step) {
            if (step == failing) throw desktop::DesktopError("agent timed out");
        };
        EXPECT_EQ(message([&] { p->restore(); }), "无法恢复系统代理");
        EXPECT_TRUE(fs::exists(desktopJournal));
        EXPECT_FALSE(fs::exists(journal));
        // needsRecovery() covers the store alone, so it is false here although the desktop is
        // still owed.
        EXPECT_FALSE(p->needsRecovery());
        EXPECT_EQ(storedConfigurations(), restoredStandard());
        EXPECT_EQ(published()["gnome"], "failed");
    }
    fake->before = nullptr;
    p->restore();
    EXPECT_EQ(fake->targets, before);
    EXPECT_FALSE(fs::exists(desktopJournal));
}

// A value read from the desktop that could never be written back (a reply the user forged, say)
// is never journaled: the enable fails with nothing changed anywhere.
TEST_F(DesktopProxyTest, AnUnrestorableValueReadFailsEnableWithNothingChanged) {
    struct Case {
        const char* target;
        const char* key;
        std::string value;
    };
    // KDE keeps its settings in a line-based file, where a value with a line break would spill
    // over into another group or set ProxyType itself. The GNOME cases are text that is not a
    // valid value: a control character after the closing quote, and nothing at all.
    const Case cases[] = {
        {desktop::kdeTarget, "httpProxy", "http://a 1\n[Other]\nx=y"},
        {desktop::kdeTarget, "httpProxy", std::string("http://a 1\nProxyType=0")},
        {desktop::gnomeTarget, "http/host", std::string("'a'\x01")},
        {desktop::gnomeTarget, "mode", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        fake->targets = before;
        fake->targets[c.target].values[c.key] = c.value;
        // The expected state is the desktop with the bad value still in it, not `before`: a failed
        // enable must not tidy it up either.
        const auto poisoned = fake->targets;
        fake->writes.clear();
        auto p = prefs();
        EXPECT_EQ(message([&] { p->enable(8303, kConsoleUID); }), "系统代理设置失败");
        EXPECT_TRUE(fake->writes.empty());
        EXPECT_EQ(fake->targets, poisoned);
        EXPECT_FALSE(fs::exists(desktopJournal));
        // The store is changed before the desktop is read, so a missing journal and restored
        // settings show that the change was undone.
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(storedConfigurations(), restoredStandard());
    }
}

TEST_F(DesktopProxyTest, ALockedKeyFailsEnableWithNothingWritten) {
    // One locked GNOME key is enough to fail the whole enable: KDE, which has no lock, must stay
    // as it was too.
    fake->targets[desktop::gnomeTarget].locked.insert("mode");
    auto p = prefs();
    EXPECT_EQ(message([&] { p->enable(8303, kConsoleUID); }), "系统代理设置失败");
    // The expected state is the seeded one plus the lock added above.
    EXPECT_EQ(fake->targets, [&] {
        auto t = before;
        t[desktop::gnomeTarget].locked.insert("mode");
        return t;
    }());
}

TEST_F(DesktopProxyTest, APortSwitchKeepsTheFirstValuesForTheRestore) {
    auto p = prefs();
    p->enable(8303, kConsoleUID);
    p->enable(8310, kConsoleUID);
    expectPointedAt(8310);
    p->restore();
    EXPECT_EQ(fake->targets, before);
}

// A desktop restore still owed keeps the values from before the first enable; a target that has
// appeared since (KDE's file made meanwhile) joins that journal before the next enable writes it.
TEST_F(DesktopProxyTest, AKeptJournalTakesInATargetThatAppearedSince) {
    fake->targets[desktop::kdeTarget].available = false;
    auto p = prefs();
    p->enable(8303, kConsoleUID);
    fake->before = [](const std::string& step) {
        if (step == "open:user") throw desktop::DesktopError("agent timed out");
    };
    EXPECT_EQ(message([&] { p->restore(); }), "无法恢复系统代理");
    fake->before = nullptr;
    fake->targets[desktop::kdeTarget].available = true;
    p->enable(8304, kConsoleUID);
    expectPointedAt(8304);
    p->restore();
    EXPECT_EQ(fake->targets, before);
    EXPECT_FALSE(fs::exists(desktopJournal));
}

TEST_F(DesktopProxyTest, OnlyAvailableTargetsAreChangedAndTheOthersReportedSkipped) {
    fake->targets[desktop::kdeTarget].available = false;
    fake->targets[desktop::kdeTarget].reason = "no KDE configuration for this user";
    auto p = prefs();
    p->enable(8303, kConsoleUID);
    EXPECT_EQ(kde(), before[desktop::kdeTarget].values);
    EXPECT_EQ(gnome()["mode"], "'manual'");
    EXPECT_EQ(published(),
              (std::map<std::string, std::string>{{"gnome", "applied"}, {"kde", "skipped"}}));
    p->restore();
    // Compares GNOME's values only, because the whole map still differs from `before` in KDE's
    // availability and reason.
    EXPECT_EQ(gnome(), before[desktop::gnomeTarget].values);
}

// What the daemon found on disk after a crash, whichever journal survived.
TEST_F(DesktopProxyTest, ADesktopJournalAloneStillCountsAndIsRestored) {
    // The object is gone after this statement, so the one made below learns of the change from the
    // disk alone.
    prefs()->enable(8303, kConsoleUID);
    fs::removeFile(journal);
    auto p = prefs();
    EXPECT_TRUE(p->desktopNeedsRecovery());
    p->restore();
    EXPECT_EQ(fake->targets, before);
    EXPECT_FALSE(p->desktopNeedsRecovery());
}

// A desktop journal that cannot be read, or that someone but root could have written, is set
// aside once: nothing is restored from it, and the user's next enable journals afresh.
TEST_F(DesktopProxyTest, ADesktopJournalThatCannotBeReadOrTrustedIsSetAside) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* label;
    };
    const auto replace = [&](const char* bytes) {
        return [this, bytes] { fs::writeFileAtomic(desktopJournal, bytes, 0600); };
    };
    const Case cases[] = {
        {"not a property list", replace("not a property list"), "unreadable"},
        {"no user",
         replace("<plist version=\"1.0\"><dict><key>UID</key><integer>0</integer>"
                 "<key>Targets</key><array/></dict></plist>"),
         "unreadable"},
        {"a key with neither value nor absence",
         replace("<plist version=\"1.0\"><dict><key>UID</key><integer>1500</integer>"
                 "<key>Targets</key><array><dict><key>Target</key><string>gnome</string><key>Keys"
                 "</key><dict><key>mode</key><dict/></dict><key>FilePresent</key><false/><key>"
                 "GroupPresent</key><false/></dict></array></dict></plist>"),
         "unreadable"},
        {"the user's own file",
         [&] { ASSERT_EQ(::chown(desktopJournal.c_str(), kConsoleUID, kConsoleUID), 0); },
         "untrusted"},
        {"two names", [&] { std::filesystem::create_hard_link(desktopJournal, dir / "second"); },
         "untrusted"},
        {"mode 0644", [&] { fs::setMode(desktopJournal, 0644); }, "untrusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        std::filesystem::remove(dir / "second");
        fake->targets = before;
        writeStore(standardServices());
        prefs()->enable(8303, kConsoleUID);
        fs::removeFile(journal);  // the store's own is not at issue here
        c.change();
        const auto enabled = fake->targets;
        fake->writes.clear();
        events->asides.clear();
        auto p = prefs();
        EXPECT_EQ(message([&] { p->restore(); }), "代理恢复记录损坏");
        EXPECT_TRUE(fake->writes.empty());
        EXPECT_EQ(fake->targets, enabled);
        EXPECT_FALSE(fs::exists(desktopJournal));
        ASSERT_EQ(events->asides.size(), 1u);
        EXPECT_TRUE(events->asides[0].filename().string().starts_with(
            std::string("desktop-recovery-1500.plist.") + c.label + "-"))
            << events->asides[0];
        EXPECT_FALSE(p->desktopNeedsRecovery());
        p->enable(8303, kConsoleUID);
        EXPECT_EQ(modeOf(desktopJournal), 0600u);  // a journal of its own again
        EXPECT_TRUE(fs::exists(events->asides[0]));
    }
}

// Each user's journal is their own: one user's restore owed neither blocks nor touches another's,
// a second enable keeps the values from before the first, and a journal an earlier build kept
// under the single name is taken over by its user, never lost.
TEST_F(DesktopProxyTest, JournalsArePerUserAndTheEarlierSingleJournalIsTakenOver) {
    const uid_t other = 1600;
    auto settings = std::make_shared<FakeDesktopSettings>(fake);
    auto otherDesktop = std::make_shared<FakeDesktop>();
    otherDesktop->targets[desktop::gnomeTarget].values["mode"] = "'none'";
    // The second user gets a separate fake with its own hook, so failures set on `fake` below hit
    // the console user only.
    settings->users[other] = otherDesktop;
    const auto otherBefore = otherDesktop->targets;
    DesktopProxy proxy(settings, legacyJournal, paths.running);

    // The earlier single journal, for the first user, written as earlier builds wrote it.
    proxy.enable(kConsoleUID, 8303);
    fs::moveFile(desktopJournal, legacyJournal);
    EXPECT_TRUE(proxy.needsRecovery());

    fake->before = [](const std::string& step) {
        if (step == "open:user") throw desktop::DesktopError("agent timed out");
    };
    // The restore fails on opening the session, yet the journal has already moved to the user's
    // own name: the takeover comes before any contact with the desktop.
    EXPECT_THROW(proxy.restore(kConsoleUID), ClientError);
    EXPECT_TRUE(fs::exists(desktopJournal)) << "not taken over under the user's name";
    EXPECT_FALSE(fs::exists(legacyJournal));
    EXPECT_EQ(proxy.owed(), std::vector<uid_t>{kConsoleUID});

    proxy.enable(other, 8304);
    // If this call recorded the values it finds, the restore below would leave the second user
    // pointed at port 8304.
    proxy.enable(other, 8305);  // keeps the values from before the first
    EXPECT_EQ(proxy.owed(), (std::vector<uid_t>{kConsoleUID, other}));
    EXPECT_EQ(proxy.restore(other).targets, (std::vector<std::string>{"gnome", "kde"}));
    EXPECT_EQ(otherDesktop->targets, otherBefore);
    EXPECT_TRUE(fs::exists(desktopJournal));

    // A legacy journal that finds its user's own journal there waits for it to be restored.
    fs::writeFileAtomic(legacyJournal, fs::readFile(desktopJournal), 0600);
    // Two journals now name the same user, who is listed once. Moving the earlier one over the
    // user's own would lose a record, so it stays where it is.
    EXPECT_EQ(proxy.owed(), std::vector<uid_t>{kConsoleUID});
    EXPECT_TRUE(fs::exists(legacyJournal));
    fake->before = nullptr;
    // Uses up the user's own journal, which frees the name for the waiting one. That is why
    // desktopJournal exists again afterwards.
    proxy.restore(kConsoleUID);
    EXPECT_EQ(fake->targets, before);
    EXPECT_TRUE(fs::exists(desktopJournal)) << "the waiting earlier journal was not taken over";
    EXPECT_FALSE(fs::exists(legacyJournal));
    // Without a user it restores whoever is still owed, here from the journal just taken over. The
    // desktop already has its old values, so they stay as they are.
    proxy.restore();
    EXPECT_FALSE(proxy.needsRecovery());
    EXPECT_EQ(fake->targets, before);
}

TEST_F(DesktopProxyTest, TheJournalOfAUserWithoutAnAccountIsDropped) {
    auto settings = std::make_shared<FakeDesktopSettings>(fake);
    DesktopProxy proxy(settings, legacyJournal, paths.running);
    proxy.enable(kConsoleUID, 8303);
    // Removed only after enable, so that a journal is left for a user who can no longer be looked
    // up. Restore then reports it as dropped instead of throwing, as keeping it would leave a
    // restore owed that cannot be carried out.
    settings->noAccount.insert(kConsoleUID);
    const auto outcome = proxy.restore(kConsoleUID);
    EXPECT_TRUE(outcome.dropped);
    EXPECT_EQ(outcome.reason, "no account for the user");
    EXPECT_FALSE(fs::exists(desktopJournal));
    EXPECT_EQ(published(),
              (std::map<std::string, std::string>{{"gnome", "dropped"}, {"kde", "dropped"}}));
}

// What kills while a journal was written left: temporaries of every user's journal and of the
// earlier single one go at start; other files stay.
TEST_F(DesktopProxyTest, StartUpRemovesTheTemporariesOfEveryDesktopJournal) {
    fs::createDirectories(state, 0700);
    // A temporary is the journal's name with a leading dot and a suffix of six letters or digits.
    // No test enables the proxy for UID 4000000, so its file can only be found by the pattern of
    // its name.
    const std::filesystem::path stale[] = {state / ".desktop-recovery.plist.Ab12Cd",
                                           state / ".desktop-recovery-1500.plist.x9Y8z7",
                                           state / ".desktop-recovery-4000000.plist.QwErTy"};
    // Each of these misses the pattern in one way: a suffix of four characters, no leading dot, or
    // a name that is not a desktop journal's.
    const std::filesystem::path kept[] = {state / ".desktop-recovery-1500.plist.keep",
                                          state / "desktop-recovery-1500.plist.Ab12Cd",
                                          state / ".other.plist.Ab12Cd"};
    for (const auto& path : stale)
        fs::writeNewFile(path, "half written", 0600);
    for (const auto& path : kept)
        fs::writeNewFile(path, "x", 0600);
    // Being the first operation on a new object, this query triggers the clean-up. It returns
    // false because a temporary does not count as a journal.
    EXPECT_FALSE(prefs()->needsRecovery());
    for (const auto& path : stale)
        EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept)
        EXPECT_TRUE(fs::exists(path)) << path;
}

TEST(DesktopJournal, KeepsValuesAndAbsencesExactly) {
    platform::netprefs::testing::ScratchStore scratch;
    DesktopJournal journal(scratch.dir() / "state" / "desktop-recovery.plist");
    // A key without a value stands for one that was absent, which must stay distinct from an empty
    // string. The KDE text has outer spaces and a literal backslash, which would show trimming or
    // unescaping. Its two flags differ, so mixing them up between write and read would show as
    // well.
    DesktopRecord record{
        1500,
        {{"gnome", {{"mode", "'none'"}, {"http/host", std::nullopt}}, false, false},
         {"kde", {{"httpProxy", " \\shttp://x 1 "}}, true, false}}};
    journal.write(record);
    EXPECT_EQ(journal.read(), record);
}

}  // namespace
}  // namespace proxytest
