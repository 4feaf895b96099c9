/*
 * Exercises file-backed network preferences on real files in a scratch directory. A typical test
 * writes a store, opens a session, takes the lock, sets configurations, commits or applies, and
 * then compares the files on disk or a fresh session with what it expects. Later tests add a
 * second process, lock files of foreign owners, leftover temporaries and injected faults. Some
 * hand files to other user ids with chown, which needs root's privileges.
 */
#include "platform/netprefs/network_preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/time.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include "platform/fs/fd.h"
#include "platform/fs/files.h"
#include "platform/netprefs/testing/faulty_preferences.h"
#include "platform/netprefs/testing/scratch_store.h"

namespace platform::netprefs {
namespace {

using plist::Value;

// The tests address these services by position. 0 is complete; 1 has an empty Proxies and neither
// ServiceID nor Enabled; 2 is disabled and its Configuration is a string; 3 has no Proxies at all.
// Some tests also search the text for "3128", "kept" and "<key>Services" and edit the first match,
// so an earlier occurrence of one of these would shift their edits.
constexpr const char* kStore = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>Comment</key><string>kept</string>
  <key>Services</key>
  <array>
    <dict>
      <key>ServiceID</key><string>wifi</string>
      <key>Name</key><string>Wi-Fi</string>
      <key>Enabled</key><true/>
      <key>Vendor</key><integer>7</integer>
      <key>Proxies</key>
      <dict><key>Configuration</key>
        <dict><key>HTTPPort</key><integer>3128</integer><key>R</key><real>1.5</real></dict>
      </dict>
    </dict>
    <dict>
      <key>Proxies</key><dict/>
    </dict>
    <dict>
      <key>ServiceID</key><string>off</string>
      <key>Enabled</key><false/>
      <key>Proxies</key><dict><key>Configuration</key><string>not a dictionary</string></dict>
    </dict>
    <dict>
      <key>ServiceID</key><string>bare</string>
    </dict>
  </array>
</dict>
</plist>
)";

class NetworkPreferencesTest : public ::testing::Test {
  protected:
    // Truncates an existing file instead of replacing it, so its inode, owner and mode stay. The
    // stream is a temporary, closed at the end of the statement, so the text is in the file before
    // the next step reads it.
    void writeStore(const std::string& text) { std::ofstream(paths.store) << text; }
    // The preferences object is gone as soon as open returns, so the session has to work without
    // it.
    std::unique_ptr<Session> open() { return FileNetworkPreferences(paths).open("test"); }

    // Must stay above dir and paths: members are initialised in order of declaration, and those
    // two are references into this object, which also removes the directory when the test ends.
    testing::ScratchStore scratch;
    const std::filesystem::path& dir = scratch.dir();
    const StorePaths& paths = scratch.paths();
};

TEST_F(NetworkPreferencesTest, ReadsServicesInOrderWithTheirProtocols) {
    writeStore(kStore);
    auto session = open();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->serviceCount(), 4u);
    EXPECT_EQ(session->serviceID(0), "wifi");
    EXPECT_EQ(session->serviceID(1), std::nullopt);
    EXPECT_TRUE(session->enabled(1));  // absent means enabled
    EXPECT_FALSE(session->enabled(2));
    EXPECT_TRUE(session->hasProxies(1));
    EXPECT_FALSE(session->proxiesConfiguration(1));  // protocol without configuration
    // A configuration of the wrong type is handed over as it is; only a missing one gives none.
    EXPECT_EQ(session->proxiesConfiguration(2), Value::string("not a dictionary"));
    EXPECT_FALSE(session->hasProxies(3));
    auto config = session->proxiesConfiguration(0);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->get("HTTPPort"), Value::integer(3128));
    EXPECT_EQ(config->get("R"), Value::real(1.5));
    // Outside the list: nothing, and nothing to change.
    EXPECT_FALSE(session->enabled(4));
    EXPECT_FALSE(session->serviceID(4));
    EXPECT_FALSE(session->setProxiesConfiguration(4, Value::dictionary()));
    // Service 3 exists but has no Proxies, so there is nowhere to put a configuration and the call
    // refuses instead of creating the protocol.
    EXPECT_FALSE(session->setProxiesConfiguration(3, Value::dictionary()));
}

TEST_F(NetworkPreferencesTest, MissingStoreHasNoServices) {
    auto session = open();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->serviceCount(), 0u);
    ASSERT_TRUE(session->lock());
    // Committing without any change still creates the file, with an empty list of services.
    EXPECT_TRUE(session->commit());
    EXPECT_EQ(plist::parse(fs::readFile(paths.store)).get("Services"), Value::array());
}

TEST_F(NetworkPreferencesTest, DamagedStoreCannotBeOpened) {
    // From the top: an empty file, text that is no property list, a root that is not a dictionary,
    // Services that is not an array, a service that is not a dictionary, then a ServiceID, an
    // Enabled and a Proxies of the wrong type. An empty file is thus damage, while a missing one
    // opens as a store without services.
    const std::string cases[] = {
        "",
        "garbage",
        "<plist><array/></plist>",
        "<plist><dict><key>Services</key><dict/></dict></plist>",
        "<plist><dict><key>Services</key><array><string>x</string></array></dict></plist>",
        "<plist><dict><key>Services</key><array><dict><key>ServiceID</key><integer>1</integer>"
        "</dict></array></dict></plist>",
        "<plist><dict><key>Services</key><array><dict><key>Enabled</key><integer>1</integer>"
        "</dict></array></dict></plist>",
        "<plist><dict><key>Services</key><array><dict><key>Proxies</key><string/>"
        "</dict></array></dict></plist>",
    };
    for (const auto& text : cases) {
        writeStore(text);
        EXPECT_FALSE(open()) << text;
        EXPECT_EQ(fs::readFile(paths.store), text);  // never written over
    }
    // One byte more than the size limit allows.
    writeStore(std::string(storeSizeLimit + 1, ' '));
    EXPECT_FALSE(open());
}

TEST_F(NetworkPreferencesTest, CommitKeepsEverythingElseAndEveryType) {
    writeStore(kStore);
    auto session = open();
    ASSERT_TRUE(session && session->lock());
    Value config = Value::dictionary();
    config.set("HTTPEnable", Value::integer(1));
    config.set("HTTPProxy", Value::string("127.0.0.1"));
    config.set("Flag", Value::boolean(true));
    // One hour after the start of 2001, UTC. The microseconds are zero because the XML form cannot
    // hold fractions of a second and would be refused.
    config.set("When", Value::date(3600, 0));
    config.set("Blob", Value::data("\x01\x02"));
    // Service 1 starts with an empty Proxies dictionary, so this adds a Configuration entry where
    // there was none.
    ASSERT_TRUE(session->setProxiesConfiguration(1, config));
    ASSERT_TRUE(session->commit());
    session->unlock();

    // A new session reads the file again, so the comparisons below cover the whole way through the
    // XML and back, not what the first session kept in memory.
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->proxiesConfiguration(1), config);
    EXPECT_EQ(again->proxiesConfiguration(0)->get("R"), Value::real(1.5));
    EXPECT_EQ(again->proxiesConfiguration(2), Value::string("not a dictionary"));
    Value root = plist::parse(fs::readFile(paths.store));
    EXPECT_EQ(root.get("Comment"), Value::string("kept"));
    EXPECT_EQ(root.get("Services")->at(0)->get("Vendor"), Value::integer(7));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the store is XML, not the binary form.
    EXPECT_EQ(fs::readFile(paths.store).rfind("<?xml", 0), 0u);  // stays readable for people
}

// Only the changed configurations are written anew: an administrator's layout and comments
// elsewhere stay, and a store written as we write it is written as the whole tree would be.
// Commits after the first, and after apply, still write what the session holds.
TEST_F(NetworkPreferencesTest, CommitRewritesOnlyTheChangedConfigurations) {
    // Both temporaries hold the same text, so the position found in one is valid in the other. The
    // comment goes just before the Services key, outside anything the test changes.
    const std::string handWritten = std::string(kStore).insert(
        std::string(kStore).find("<key>Services"), "<!-- by hand -->\n  ");
    // The same tree in the serialiser's own layout, for which the result can be compared byte for
    // byte.
    const std::string canonical = plist::toXml(plist::parse(kStore));
    for (const std::string& text : {handWritten, canonical}) {
        writeStore(text);
        // The model tree: each change made through the session is repeated here, so that the two
        // can be compared after every commit.
        Value expected = plist::parse(text);
        auto session = open();
        ASSERT_TRUE(session && session->lock());
        Value first = Value::dictionary();
        first.set("HTTPProxy", Value::string("127.0.0.1"));
        // Service 0 has a dictionary replaced and service 2 a string, with the untouched service 1
        // between them, so one commit has to rewrite two separate places.
        for (std::size_t service : {0u, 2u}) {
            ASSERT_TRUE(session->setProxiesConfiguration(service, first));
            // The chain goes through borrowed references, which change the tree in place. Value's
            // own get would return a copy and the change would be lost.
            expected.ref()
                .get("Services")
                ->at(service)
                ->get("Proxies")
                ->set("Configuration", first);
        }
        ASSERT_TRUE(session->commit());
        std::string stored = fs::readFile(paths.store);
        EXPECT_EQ(plist::parse(stored), expected);
        // With the canonical text even the bytes must match a full serialisation. The hand-written
        // one would lose its comment and spacing that way, so there the test looks for pieces that
        // lie outside the changed configurations.
        if (text == canonical)
            EXPECT_EQ(stored, plist::toXml(expected));
        else
            for (const char* kept : {"<!-- by hand -->\n  <key>Services",
                                     "<key>Vendor</key><integer>7", "<key>Proxies</key><dict/>"})
                EXPECT_NE(stored.find(kept), std::string::npos) << kept;

        ASSERT_TRUE(session->apply());
        EXPECT_EQ(session->proxiesConfiguration(0), first);
        // Three more commits under the same lock, each starting from a file that the one before
        // has changed. Services 0 and 2 get a second value; service 1, last, gets its first
        // Configuration, so an entry is added and not just replaced.
        for (const auto& [service, port] : {std::pair{0u, 1}, std::pair{2u, 2}, std::pair{1u, 3}}) {
            Value next = Value::dictionary();
            next.set("HTTPPort", Value::integer(port));
            ASSERT_TRUE(session->setProxiesConfiguration(service, next));
            expected.ref().get("Services")->at(service)->get("Proxies")->set("Configuration", next);
            ASSERT_TRUE(session->commit());
            EXPECT_EQ(plist::parse(fs::readFile(paths.store)), expected);
        }
        session->unlock();
    }
}

TEST_F(NetworkPreferencesTest, CommitNeedsTheLockAndSynchronizeDropsChanges) {
    writeStore(kStore);
    auto session = open();
    ASSERT_TRUE(session);
    // Setting works without the lock because it changes the session's state only; the commit is
    // what needs the lock, and it leaves the file byte for byte as it was.
    ASSERT_TRUE(session->setProxiesConfiguration(1, Value::integer(5)));
    EXPECT_FALSE(session->commit());
    EXPECT_EQ(fs::readFile(paths.store), kStore);
    session->synchronize();
    // Service 1 has no configuration in the file, so none here means that the pending 5 was
    // dropped.
    EXPECT_FALSE(session->proxiesConfiguration(1));
}

TEST_F(NetworkPreferencesTest, LockSeesWhatOthersCommittedSinceOpening) {
    writeStore(kStore);
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(second->lock());
    ASSERT_TRUE(second->setProxiesConfiguration(1, Value::integer(9)));
    ASSERT_TRUE(second->commit());
    second->unlock();
    // The first session still shows what it read when it was opened; only its lock below brings in
    // the 9.
    EXPECT_FALSE(first->proxiesConfiguration(1));
    ASSERT_TRUE(first->lock());
    EXPECT_EQ(first->proxiesConfiguration(1), Value::integer(9));
}

// Edits by hand between opening and locking, however small, are what the lock reads.
TEST_F(NetworkPreferencesTest, LockSeesAnyEditOfTheStoreSinceOpening) {
    // Only one digit differs, so the file's length is unchanged and comparing sizes would miss the
    // edit.
    std::string sameSize = kStore;
    sameSize.replace(sameSize.find("3128"), 4, "3129");
    // The edit to make and the port expected after locking. No edit text means the store is
    // deleted; no port means that service 0 is gone with it.
    const std::pair<std::optional<std::string>, std::optional<std::int64_t>> edits[] = {
        {sameSize, 3129},
        {kStore + std::string("\n"), 3128},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [edit, port] : edits) {
        writeStore(kStore);
        auto session = open();
        ASSERT_TRUE(session);
        if (edit)
            writeStore(*edit);  // in place: the same file, perhaps the same size
        else
            fs::removeFile(paths.store);
        ASSERT_TRUE(session->lock());
        auto config = session->proxiesConfiguration(0);
        // After the deletion service 0 is out of range and config is none, so it must not be
        // dereferenced.
        EXPECT_EQ(config ? config->get("HTTPPort")->asInteger() : std::nullopt, port);
        session->unlock();
    }
}

TEST_F(NetworkPreferencesTest, ApplyPublishesCommittedSettingsOfEnabledServices) {
    writeStore(kStore);
    auto session = open();
    ASSERT_TRUE(session && session->lock());
    // The committed port is 3128. If apply published the session's pending state, the
    // Configuration checked below would be the integer 1 and have no HTTPPort.
    ASSERT_TRUE(session->setProxiesConfiguration(0, Value::integer(1)));  // not committed
    ASSERT_TRUE(session->apply());
    Value running = plist::parse(fs::readFile(paths.running));
    auto services = running.get("Services");
    ASSERT_TRUE(services);
    // Of the four services, 2 is left out as disabled and 3 because it has no Proxies, although it
    // counts as enabled.
    ASSERT_EQ(services->size(), 2u);  // wifi and the one without identifier
    EXPECT_EQ(services->at(0)->get("ServiceID"), Value::string("wifi"));
    EXPECT_EQ(services->at(0)->get("Configuration")->get("HTTPPort"), Value::integer(3128));
    EXPECT_FALSE(services->at(1)->contains("ServiceID"));
    // A missing configuration is published as a missing key, not as an empty dictionary.
    EXPECT_FALSE(services->at(1)->contains("Configuration"));
    // The name the session was opened with, which the fixture sets to "test".
    EXPECT_EQ(running.get("AppliedBy"), Value::string("test"));
}

TEST_F(NetworkPreferencesTest, LockWaitsForAnotherProcess) {
    writeStore(kStore);
    // Ready tells this process that the child has the lock; go tells the child to finish. The
    // pipes must exist before the fork so that both sides share them.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const auto released = dir / "released";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe and its exit status, not through assertions. It leaves
    // with _exit, so it neither runs the remaining tests nor destroys the fixture, which would
    // delete the directory the parent still uses.
    if (child == 0) {
        auto session = open();
        bool ok = session && session->lock();
        char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        // Still holding the lock: commit a change and leave a mark, then let go.
        ok = ok && session->setProxiesConfiguration(1, Value::string("child")) && session->commit();
        // The mark is written and closed before the unlock, so whoever gets the lock next must
        // find it.
        std::ofstream(released) << "x";
        session->unlock();
        ::_exit(ok ? 0 : 1);
    }
    char c = 0;
    // Blocks until the child has tried to lock. Without this, the parent could take the lock first
    // and the test would prove nothing.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    // Opened while the child still waits, so before its commit. The "child" value found after
    // locking can therefore only come from reading the store anew.
    auto session = open();
    ASSERT_TRUE(session);
    // Let the child go only after this process is about to wait; it sleeps first so that a lock
    // that does not wait would return before the mark exists.
    pid_t helper = ::fork();
    // A separate process has to give the signal, since this one is blocked in lock until the child
    // lets go.
    if (helper == 0) {
        ::usleep(200 * 1000);
        (void)!::write(go[1], "g", 1);
        ::_exit(0);
    }
    ASSERT_TRUE(session->lock());
    EXPECT_TRUE(fs::exists(released));
    EXPECT_EQ(session->proxiesConfiguration(1), Value::string("child"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The status is 0 only if the child opened, locked, set and committed successfully.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::waitpid(helper, &status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

// Uses lstat so that a symbolic link is reported as a link and not as its target. The check is an
// EXPECT because the fatal ASSERT form returns without a value and cannot be used in a function
// that returns one.
struct stat statOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Whatever was at the lock's path, the lock taken is a plain 0600 file of the locking user, and
// what was there is neither followed nor changed.
TEST_F(NetworkPreferencesTest, UntrustedLockFileIsReplacedNotRepaired) {
    writeStore(kStore);
    const auto other = dir / "other";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"another owner",
         [&] {
             fs::writeNewFile(paths.lock, "", 0600);
             ASSERT_EQ(::chown(paths.lock.c_str(), 4321, 4321), 0);
         }},
        {"readable by others", [&] { fs::writeNewFile(paths.lock, "", 0644); }},
        {"a link to a file", [&] { std::filesystem::create_symlink(other, paths.lock); }},
        {"a link to nowhere",
         [&] { std::filesystem::create_symlink(dir / "missing", paths.lock); }},
        {"a second name of a file", [&] { std::filesystem::create_hard_link(other, paths.lock); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a link itself, not its target, and a path that does not exist is no error, so
        // this also works in the first round and after the dangling link.
        std::filesystem::remove(paths.lock);
        std::filesystem::remove(other);
        // Made anew for each case with known text and mode, so that writing through a link or
        // changing its mode would show below.
        fs::writeNewFile(other, "untouched", 0600);
        c.make();
        auto session = open();
        ASSERT_TRUE(session && session->lock());
        struct stat st = statOf(paths.lock);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // A second name would raise this to 2, so it shows that the lock is no longer the file
        // shared with other.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(fs::readFile(other), "untouched");
        EXPECT_EQ(statOf(other).st_mode & 07777, 0600u);
        // Opening the dangling link with creation allowed would have made its target.
        EXPECT_FALSE(fs::exists(dir / "missing"));
        session->unlock();
        // A lock file that can be trusted is kept, so that all writers meet on one file.
        ASSERT_TRUE(session->lock());
        // st was taken under the first lock, so an equal inode number shows that locking again
        // used the same file instead of replacing it.
        EXPECT_EQ(statOf(paths.lock).st_ino, st.st_ino);
    }
}

TEST_F(NetworkPreferencesTest, LockHeldThroughAnOldReadableLockFileDoesNotBlock) {
    writeStore(kStore);
    fs::writeNewFile(paths.lock, "", 0644);
    ASSERT_EQ(::chown(paths.lock.c_str(), 4321, 4321), 0);
    // A read-only descriptor is enough for an exclusive flock, so anyone who can read the lock
    // file could hold up the writers that use it.
    UniqueFd held(::open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    // The flock belongs to this inode, not to the path. A lock taken on a new file under the same
    // name does not conflict with it.
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    auto session = open();
    ASSERT_TRUE(session);
    // Runs on another thread so that a lock that blocks can be reported as a failure instead of
    // hanging the test.
    auto locked = std::async(std::launch::async, [&] { return session->lock(); });
    if (locked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ::flock(held.get(), LOCK_UN);  // let the waiting lock finish before failing
        // The future from std::async waits for its thread when destroyed, so returning with the
        // old lock still held would hang.
        locked.wait();
        FAIL() << "the lock waited for a descriptor on the old file";
    }
    EXPECT_TRUE(locked.get());
}

TEST_F(NetworkPreferencesTest, CommitKeepsTheOwnerAndModeOfTheStore) {
    writeStore(kStore);
    // The owner and group ids differ from each other, so swapping them would be noticed.
    ASSERT_EQ(::chown(paths.store.c_str(), 4321, 4322), 0);
    ASSERT_EQ(::chmod(paths.store.c_str(), 0640), 0);
    auto session = open();
    ASSERT_TRUE(session && session->lock());
    ASSERT_TRUE(session->setProxiesConfiguration(1, Value::integer(5)));
    ASSERT_TRUE(session->commit());
    // Looks at the path after the commit, so it holds whether the file was rewritten in place or
    // replaced by a new one.
    struct stat st = statOf(paths.store);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(open()->proxiesConfiguration(1), Value::integer(5));
}

TEST_F(NetworkPreferencesTest, InterruptedWritesAreRemovedOnlyWhenNobodyHoldsTheLock) {
    writeStore(kStore);
    // Both names begin like a temporary of the store. This one ends in six characters and counts
    // as an interrupted write; the other ends in "keep" and must survive.
    const auto stale = dir / ".network-services.plist.Ab12Cd";
    const auto unrelated = dir / ".network-services.plist.keep";
    fs::writeNewFile(stale, "half", 0644);
    fs::writeNewFile(unrelated, "x", 0644);
    FileNetworkPreferences prefs(paths);
    auto holder = prefs.open("holder");
    ASSERT_TRUE(holder && holder->lock());
    // Has to return without waiting: the holder unlocks only further down on this same thread, so
    // waiting for the lock here would never end.
    prefs.removeInterruptedWrites();  // the holder may be writing it
    EXPECT_TRUE(fs::exists(stale));
    holder->unlock();
    prefs.removeInterruptedWrites();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(unrelated));
    EXPECT_EQ(fs::readFile(paths.store), kStore);
}

// A store whose name a crash lost (its last write fsynced, the directory's entry not) comes back
// from that write's temporary when the temporary holds a whole store; nothing else is taken for
// one.
TEST_F(NetworkPreferencesTest, AMissingStoreComesBackFromItsNewestCompleteTemporary) {
    const std::string store(kStore);
    // A complete store too, but with other bytes, so the result shows which temporary was adopted.
    const std::string older = std::string(kStore).replace(store.find("kept"), 4, "older");
    // Parses well and has a dictionary as its root, but no Services, so being readable is not
    // enough to be adopted.
    const std::string journalLike = plist::toBinary(plist::parse(
        "<plist><dict><key>wifi</key><dict><key>HTTPPort</key><integer>1</integer></dict></dict>"
        "</plist>"));
    struct Temporary {
        const char* name;
        std::string bytes;
        // Modification time in seconds, set by hand because files written one right after another
        // may not differ reliably.
        long mtime;
    };
    struct Case {
        const char* name;
        bool storePresent;
        std::vector<Temporary> temporaries;
        std::optional<std::string> adopted;  // the store afterwards; none: still missing
    };
    // In the second case the file from 4000 is the newest but cut in half, so it is passed over
    // and the one from 3000 wins over the one from 1000. In the last case a valid temporary must
    // not displace the store that is there.
    const Case cases[] = {
        {"one complete", false, {{".network-services.plist.Ab12Cd", store, 2000}}, store},
        {"the newest complete of several",
         false,
         {{".network-services.plist.Old000", older, 1000},
          {".network-services.plist.New000", store, 3000},
          {".network-services.plist.Cut000", store.substr(0, store.size() / 2), 4000}},
         store},
        {"cut short",
         false,
         {{".network-services.plist.Ab12Cd", store.substr(0, 200), 2000}},
         std::nullopt},
        {"a journal's bytes",
         false,
         {{".network-services.plist.Ab12Cd", journalLike, 2000}},
         std::nullopt},
        {"no list of services",
         false,
         {{".network-services.plist.Ab12Cd", "<plist><dict/></plist>", 2000}},
         std::nullopt},
        {"the store is there", true, {{".network-services.plist.Ab12Cd", older, 2000}}, store},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(paths.store);
        if (c.storePresent) writeStore(kStore);
        for (const auto& t : c.temporaries) {
            fs::writeNewFile(dir / t.name, t.bytes, 0644);
            // Access and modification time, both set to the same value.
            const timeval times[2] = {{t.mtime, 0}, {t.mtime, 0}};
            ASSERT_EQ(::utimes((dir / t.name).c_str(), times), 0);
        }
        auto done = FileNetworkPreferences(paths).removeInterruptedWrites();
        // A store is reported only when one was brought back. In the last case adopted holds the
        // expected contents, but the store was there before, so nothing is reported.
        EXPECT_EQ(done.store.has_value(), c.adopted && !c.storePresent);
        if (done.store) {
            EXPECT_EQ(done.store->file, paths.store);
        }
        if (c.adopted) {
            EXPECT_EQ(fs::readFile(paths.store), *c.adopted);
        } else {
            EXPECT_FALSE(fs::exists(paths.store));
        }
        // Temporaries are cleared whether adopted, passed over or unusable, so the next case
        // starts with none left from this one.
        EXPECT_TRUE(fs::staleTemporaries(paths.store).empty());
    }
}

TEST_F(NetworkPreferencesTest, FaultsFailEachOperationAndSeeEveryStep) {
    writeStore(kStore);
    // Shared with the wrapper, so the callbacks assigned below take effect although prefs already
    // exists.
    auto faults = std::make_shared<testing::Faults>();
    testing::FaultyNetworkPreferences prefs(std::make_shared<FileNetworkPreferences>(paths),
                                            faults);
    std::vector<testing::Operation> seen;
    faults->before = [&](testing::Operation op) { seen.push_back(op); };
    using testing::Operation;
    for (Operation failing : {Operation::Open, Operation::Lock, Operation::SetConfiguration,
                              Operation::Commit, Operation::Apply}) {
        // Replaced in each round so that exactly one operation fails while the others reach the
        // real files.
        faults->fails = [&](Operation op) { return op == failing; };
        auto session = prefs.open("test");
        if (failing == Operation::Open) {
            EXPECT_FALSE(session);
            continue;
        }
        ASSERT_TRUE(session);
        bool locked = session->lock();
        EXPECT_EQ(locked, failing != Operation::Lock);
        // In the round where the lock fails, the remaining steps have no lock to work under.
        if (!locked) continue;
        EXPECT_EQ(session->setProxiesConfiguration(1, Value::integer(2)),
                  failing != Operation::SetConfiguration);
        // Succeeds also in the round where setting failed: there is then simply no change to
        // write.
        EXPECT_EQ(session->commit(), failing != Operation::Commit);
        // Apply publishes the committed store, so it still works in the round where the commit was
        // made to fail.
        EXPECT_EQ(session->apply(), failing != Operation::Apply);
        // Needed between rounds: the next session locks the same file.
        session->unlock();
    }
    EXPECT_EQ(seen.front(), Operation::Open);
    // Unlock cannot be made to fail, but the before hook must still have seen it.
    EXPECT_NE(std::find(seen.begin(), seen.end(), Operation::Unlock), seen.end());
}

}  // namespace
}  // namespace platform::netprefs
