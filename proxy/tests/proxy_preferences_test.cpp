#include "proxy/proxy_preferences.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <system_error>

#include "model/client_error.h"
#include "proxy/tests/proxy_fixture.h"

namespace proxytest {
namespace {

namespace fs = platform::fs;

// The keys that are saved and replaced. Other keys, such as ExceptionsList, stay in the
// configuration and do not enter the journal.
const char* const kManaged[] = {"HTTPEnable",  "HTTPProxy",  "HTTPPort",
                                "HTTPSEnable", "HTTPSProxy", "HTTPSPort",
                                "SOCKSEnable", "SOCKSProxy", "SOCKSPort"};

// The expected result of enabling: takes its own copy of the configuration, overwrites the nine
// managed keys and keeps the rest.
Value pointedAt(Value config, std::int64_t port) {
    for (const std::string prefix : {"HTTP", "HTTPS", "SOCKS"}) {
        config.set(prefix + "Enable", Value::integer(1));
        config.set(prefix + "Proxy", Value::string("127.0.0.1"));
        config.set(prefix + "Port", Value::integer(port));
    }
    return config;
}

// Reduces a call's outcome to text, so one table can tell a message meant for the client from
// other exceptions and from success.
template <typename Call>
std::string clientError(Call call) {
    // ClientError is caught first so that its message is kept even where it would also match the
    // general handler.
    try {
        call();
    } catch (const ClientError& e) {
        return e.message();
    } catch (const std::exception&) {
        return "(another error)";
    }
    return "(no error)";
}

class ProxyPreferencesTest : public ProxyFixture {};

TEST_F(ProxyPreferencesTest, EnableJournalsThenPointsEnabledServicesAtThePort) {
    writeStore(standardServices());
    // With no umask the modes checked below are the ones the code asked for, not ones the
    // environment happened to narrow. It is put back straight after the call.
    mode_t old = ::umask(0);
    make()->enable(8305, kConsoleUID);
    ::umask(old);

    auto stored = storedConfigurations();
    auto original = standardServices();
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[0], pointedAt(*original[0].configuration, 8305));  // other keys kept
    EXPECT_EQ(stored[0]->get("HTTPSEnable"), Value::integer(1));
    EXPECT_EQ(stored[0]->get("ExceptionsList"), exceptions());
    EXPECT_EQ(stored[1], pointedAt(Value::dictionary(), 8305));  // exactly the nine keys
    EXPECT_EQ(stored[2], original[2].configuration);             // disabled: untouched
    EXPECT_EQ(stored[4], pointedAt(Value::dictionary(), 8305));

    Value journaled = platform::plist::parse(fs::readFile(journal));
    // "off" is disabled and "bare" has no Proxies protocol, so neither is journaled. The service
    // without an identifier gets the empty key.
    EXPECT_EQ(journaled.keys(), (std::vector<std::string>{"wifi", "", "eth"}));
    Value wifi = Value::dictionary();
    // Keys that were not set are not journaled either: wifi has no HTTPSProxy or HTTPSPort, so its
    // entry holds seven of the nine. That absence is what lets restore remove the keys again.
    for (const char* key : kManaged)
        if (auto value = original[0].configuration->get(key)) wifi.set(key, *value);
    EXPECT_EQ(journaled.get("wifi"), wifi);
    // Having no configuration and having an empty one are journaled alike, which is why a restore
    // leaves an empty dictionary in both cases.
    EXPECT_EQ(journaled.get(""), Value::dictionary());
    EXPECT_EQ(journaled.get("eth"), Value::dictionary());
    EXPECT_EQ(modeOf(journal), 0600u);
    EXPECT_EQ(modeOf(state), 0700u);
    EXPECT_EQ(modeOf(state.parent_path()), 0755u);  // a parent made on the way is not ours alone
    EXPECT_TRUE(make()->needsRecovery());

    // Applied: the running state carries the new settings.
    Value running = platform::plist::parse(fs::readFile(paths.running));
    EXPECT_EQ(running.get("Services")->at(0)->get("Configuration"), stored[0]);
}

TEST_F(ProxyPreferencesTest, JournalIsABinaryListThatPythonReads) {
    writeStore(standardServices());
    make()->enable(8303, kConsoleUID);
    std::string bytes = fs::readFile(journal);
    EXPECT_EQ(bytes.rfind("bplist00", 0), 0u);
    // FMT_BINARY makes the reader refuse other formats, and sorted keys make the printed text
    // independent of the order in the file.
    std::string command =
        "python3 -c 'import plistlib,sys,json; "
        "d=plistlib.load(open(sys.argv[1],\"rb\"),fmt=plistlib.FMT_BINARY); "
        "print(json.dumps(d,sort_keys=True))' " +
        journal.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    std::string out;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    // A non-zero status means the interpreter could not be run or could not load the journal; the
    // output would then say nothing useful.
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(out,
              "{\"\": {}, \"eth\": {}, \"wifi\": {\"HTTPEnable\": 1, \"HTTPPort\": 3128, "
              "\"HTTPProxy\": \"proxy.example.net\", \"HTTPSEnable\": 0, \"SOCKSEnable\": 0, "
              "\"SOCKSPort\": 1080, \"SOCKSProxy\": \"socks.example.net\"}}\n");
}

TEST_F(ProxyPreferencesTest, RestorePutsBackValuesWithTheirTypesAndRemovesTheJournal) {
    writeStore(standardServices());
    auto prefs = make();
    prefs->enable(8303, kConsoleUID);
    prefs->restore();
    EXPECT_EQ(storedConfigurations(), restoredStandard());
    EXPECT_EQ(storedConfigurations()[0]->get("SOCKSPort"), Value::integer(1080));
    EXPECT_FALSE(prefs->needsRecovery());
    EXPECT_FALSE(fs::exists(journal));
    // Without a journal, restore returns quietly, so callers may repeat it.
    prefs->restore();  // nothing left to do
    EXPECT_EQ(storedConfigurations(), restoredStandard());
}

TEST_F(ProxyPreferencesTest, ValuesCarriedThroughComeBackExactly) {
    auto services = standardServices();
    // Neither key is managed, so both values travel in the stored configuration through two
    // rewrites of the store. Negative zero and a signed NaN are used because an ordinary number
    // comparison would miss a lost sign, and would never find two NaNs equal.
    services[0].configuration->set("Weight", Value::real(-0.0));
    services[0].configuration->set("Fallback", Value::real(-std::nan("")));
    writeStore(services);
    auto prefs = make();
    prefs->enable(8303, kConsoleUID);
    prefs->restore();
    auto expected = restoredStandard();
    expected[0] = services[0].configuration;
    EXPECT_EQ(storedConfigurations(), expected);  // reals compare bit for bit
    EXPECT_NE(fs::readFile(paths.store).find("<real>-0.0</real>"), std::string::npos);
}

// Enable stops before anything changes when the journal would not give the earlier values
// back: an identifier (a key of the journal) that libplist's writer cannot be trusted with, or
// managed values too large for the journal to be read again.
TEST_F(ProxyPreferencesTest, JournalThatWouldNotReadBackChangesNothing) {
    const std::function<void(ServiceSpec&)> cases[] = {
        [](ServiceSpec& wifi) { wifi.id = "CF$UID"; },
        [](ServiceSpec& wifi) {
            // 1536 * 1024 is 1,572,864 bytes in a single value, half as much again as one
            // mebibyte.
            wifi.configuration->set("HTTPProxy", Value::string(std::string(1536 * 1024, 'p')));
        },
    };
    for (const auto& change : cases) {
        auto services = standardServices();
        change(services[0]);
        writeStore(services);
        const std::string store = fs::readFile(paths.store);
        // The kind of error is left open; what matters is that no journal remains and the store is
        // unchanged to the byte.
        EXPECT_ANY_THROW(make()->enable(8303, kConsoleUID));
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(fs::readFile(paths.store), store);
    }
}

TEST_F(ProxyPreferencesTest, SecondEnableRestoresFirstAndJournalsTheEarlierValues) {
    writeStore(standardServices());
    auto prefs = make();
    prefs->enable(8303, kConsoleUID);
    prefs->enable(8310, kConsoleUID);
    EXPECT_EQ(storedConfigurations()[0], pointedAt(*standardServices()[0].configuration, 8310));
    Value journaled = platform::plist::parse(fs::readFile(journal));
    EXPECT_EQ(journaled.get("wifi")->get("HTTPProxy"), Value::string("proxy.example.net"));
    prefs->restore();
    EXPECT_EQ(storedConfigurations(), restoredStandard());
}

TEST_F(ProxyPreferencesTest, NoUsableServiceChangesNothing) {
    // One list has no services; in the other each service is ruled out for a different reason,
    // disabled or without a Proxies protocol.
    for (const auto& services : std::vector<std::vector<ServiceSpec>>{
             {},
             {{"off", false, true, Value::dictionary()}, {"bare", true, false, std::nullopt}}}) {
        writeStore(services);
        std::string before = fs::readFile(paths.store);
        EXPECT_EQ(clientError([&] { make()->enable(8303, kConsoleUID); }),
                  "没有可用的系统网络服务");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(fs::readFile(paths.store), before);
    }
}

TEST_F(ProxyPreferencesTest, ServicesSharingAnIdentifierKeepTheirOwnSettings) {
    // The journal holds one entry per identifier, so only the service whose values it holds may
    // be pointed at us; the others must keep theirs.
    Value first = dict({{"HTTPProxy", Value::string("first.example")}});
    Value last = dict({{"HTTPProxy", Value::string("last.example")}});
    Value disabled = dict({{"HTTPProxy", Value::string("disabled.example")}});
    // All three fall under the empty key. The last enabled one is journaled and changed; the first
    // keeps its settings although it is enabled too.
    writeStore({{std::nullopt, true, true, first},
                {std::nullopt, false, true, disabled},
                {std::nullopt, true, true, last}});
    auto prefs = make();
    prefs->enable(8303, kConsoleUID);
    auto stored = storedConfigurations();
    EXPECT_EQ(stored[0], first);
    EXPECT_EQ(stored[1], disabled);
    EXPECT_EQ(stored[2], pointedAt(last, 8303));
    prefs->restore();
    EXPECT_EQ(storedConfigurations(), (std::vector<std::optional<Value>>{first, disabled, last}));
}

// Ownership is judged for each protocol by its host and port, not by its enable flag. A protocol
// that fails the test keeps all its current values, while the others are still restored.
TEST_F(ProxyPreferencesTest, RestoreLeavesWhatIsNoLongerOurs) {
    struct Case {
        const char* name;
        std::function<void(Value&)> change;  // applied to wifi's HTTP keys after enabling
        bool restored;                       // HTTP keys back to the original values
    };
    // The port is compared as text after conversion: the real 8304.0 reads as "8304" and is ours,
    // though enable used 8303. "8303x" and an absent port are not. 54392 counts as ours even
    // though it cannot be requested.
    const Case cases[] = {
        {"untouched", [](Value&) {}, true},
        {"user host", [](Value& c) { c.set("HTTPProxy", Value::string("10.1.1.1")); }, false},
        {"host removed", [](Value& c) { c.remove("HTTPProxy"); }, false},
        {"foreign port", [](Value& c) { c.set("HTTPPort", Value::integer(9999)); }, false},
        {"port 8302", [](Value& c) { c.set("HTTPPort", Value::integer(8302)); }, false},
        {"extra owned port", [](Value& c) { c.set("HTTPPort", Value::integer(54392)); }, true},
        {"enable 0", [](Value& c) { c.set("HTTPEnable", Value::integer(0)); }, true},
        {"port as text", [](Value& c) { c.set("HTTPPort", Value::string("8303")); }, true},
        {"port as real", [](Value& c) { c.set("HTTPPort", Value::real(8304.0)); }, true},
        {"port as junk", [](Value& c) { c.set("HTTPPort", Value::string("8303x")); }, false},
        {"port removed", [](Value& c) { c.remove("HTTPPort"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeStore(standardServices());
        auto prefs = make();
        prefs->enable(8303, kConsoleUID);
        // The edit starts from the settings as enabled, so just the key named by the case differs
        // from what enable wrote.
        Value changed = *storedConfigurations()[0];
        c.change(changed);
        setStoredConfiguration(0, changed);
        prefs->restore();
        Value after = *storedConfigurations()[0];
        Value original = *standardServices()[0].configuration;
        // Where the protocol is no longer ours, the expected value is the edited one, including
        // keys the user did not touch.
        for (const char* key : {"HTTPEnable", "HTTPProxy", "HTTPPort"})
            EXPECT_EQ(after.get(key), (c.restored ? original : changed).get(key)) << key;
        // HTTPS and SOCKS still point at us and come back in every case.
        for (const char* key : {"HTTPSEnable", "HTTPSProxy", "SOCKSPort", "SOCKSProxy"})
            EXPECT_EQ(after.get(key), original.get(key)) << key;
        EXPECT_EQ(after.get("ExceptionsList"), exceptions());
        EXPECT_FALSE(fs::exists(journal));
    }
}

// Restore has to match services by identifier, because positions shift when one is deleted.
TEST_F(ProxyPreferencesTest, DeletedAndNewServicesAfterEnabling) {
    writeStore(standardServices());
    auto prefs = make();
    prefs->enable(8303, kConsoleUID);
    auto specs = standardServices();
    specs.erase(specs.begin());  // wifi is gone
    specs.push_back({"new", true, true, pointedAt(Value::dictionary(), 8303)});
    auto current = storedConfigurations();
    // The list has lost its first entry, so old positions 1 and 4 are now 0 and 3.
    specs[0].configuration = current[1];  // the service without identifier, as enabled
    specs[3].configuration = current[4];  // eth, as enabled
    writeStore(specs);
    prefs->restore();
    auto stored = storedConfigurations();
    EXPECT_EQ(stored[0], Value::dictionary());
    EXPECT_EQ(stored[3], Value::dictionary());
    // The host and port look like ours, but without a journal entry there are no values to return
    // to, so the service is left alone. The unused entry for wifi does not keep the journal from
    // being removed.
    EXPECT_EQ(stored[4], pointedAt(Value::dictionary(), 8303));  // never journaled
    EXPECT_FALSE(fs::exists(journal));
}

// A journal that cannot be read (left behind by a crash, say, naming an inode reused since) is set
// aside under a name of its own, once, with nothing restored from it or changed; it is told, and
// enables work again.
TEST_F(ProxyPreferencesTest, AnUnreadableJournalIsSetAsideOnceAndEnablesWorkAgain) {
    Value listRoot = Value::array();
    Value badValue = dict({{"wifi", Value::string("x")}});
    std::string binary = platform::plist::toBinary(dict({{"wifi", Value::dictionary()}}));
    std::string deep = "<plist>";
    for (int i = 0; i < 5000; ++i)
        deep += "<array>";
    const std::string cases[] = {
        "",
        "garbage",
        std::string(4096, '\0'),  // a reused inode's size, without its data
        binary.substr(0, binary.size() - 3),
        deep,
        std::string((1 << 20) + 1, 'x'),
        platform::plist::toBinary(listRoot),
        platform::plist::toXml(badValue),
        platform::plist::toXml(Value::string("x")),
    };
    writeStore(standardServices());
    const std::string store = fs::readFile(paths.store);
    fs::createDirectories(state, 0700);
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 30));
        for (bool enabling : {false, true}) {
            std::filesystem::remove_all(state);
            fs::createDirectories(state, 0700);
            events->asides.clear();
            fs::writeFileAtomic(journal, bytes, 0600);
            auto prefs = make();
            EXPECT_EQ(clientError([&] {
                          if (enabling)
                              prefs->enable(8303, kConsoleUID);
                          else
                              prefs->restore();
                      }),
                      "代理恢复记录损坏");
            EXPECT_FALSE(prefs->needsRecovery());
            ASSERT_EQ(events->asides.size(), 1u);
            const auto aside = events->asides[0];
            EXPECT_EQ(aside.parent_path(), state);
            EXPECT_TRUE(aside.filename().string().starts_with("proxy-recovery.plist.unreadable-"));
            EXPECT_EQ(fs::readFile(aside, 2 << 20), bytes);  // kept for the administrator
            EXPECT_EQ(fs::readFile(paths.store), store);
            prefs->enable(8303, kConsoleUID);
            prefs->restore();
            EXPECT_EQ(storedConfigurations(), restoredStandard());
            EXPECT_TRUE(fs::exists(aside));
            writeStore(standardServices());
        }
    }
}

// Root restores only from a journal nobody else could have written: one that is another user's
// (a name that a crash left pointing at an inode the user's files reuse), has a second name, or
// a mode that lets others read it is set aside and nothing is restored from it.
TEST_F(ProxyPreferencesTest, AJournalThatIsNotRootsOwnIsSetAsideAndNotRestoredFrom) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* why;
    };
    const Case cases[] = {
        {"another user's", [&] { ASSERT_EQ(::chown(journal.c_str(), kConsoleUID, 0), 0); },
         "owned by uid 1500"},
        {"two names", [&] { std::filesystem::create_hard_link(journal, dir / "second"); },
         "2 names"},
        {"mode 0644", [&] { fs::setMode(journal, 0644); }, "mode 0644"},
        {"a directory others may write to", [&] { fs::setMode(state, 0777); },
         "in a directory others may write to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        std::filesystem::remove(dir / "second");
        writeStore(standardServices());
        make()->enable(8303, kConsoleUID);
        const auto enabled = storedConfigurations();
        // What the restore would put back if it trusted the journal: anything but the truth.
        ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
        c.change();
        events->told.clear();
        events->asides.clear();
        auto prefs = make();
        EXPECT_EQ(clientError([&] { prefs->restore(); }), "代理恢复记录损坏");
        EXPECT_EQ(storedConfigurations(), enabled);  // nothing restored from it
        EXPECT_FALSE(fs::exists(journal));
        ASSERT_EQ(events->told.size(), 1u);
        EXPECT_NE(events->told[0].find(c.why), std::string::npos) << events->told[0];
        EXPECT_TRUE(
            events->asides[0].filename().string().starts_with("proxy-recovery.plist.untrusted-"));
        fs::setMode(state, 0700);
    }
}

TEST_F(ProxyPreferencesTest, StartUpRemovesWhatInterruptedWritesLeftBeforeRecovering) {
    writeStore(standardServices());
    make()->enable(8303, kConsoleUID);
    // One leftover for the journal, the store, its lock file and the running state. They are
    // planted after the first object was used, so the next one has to clear them.
    const std::filesystem::path stale[] = {
        state / ".proxy-recovery.plist.Ab12Cd", dir / ".network-services.plist.Ab12Cd",
        dir / ".network-services.lock.Ab12Cd", dir / "run" / ".proxies.plist.Ab12Cd"};
    // Shares the prefix of a leftover but has a four-character suffix where the others have six,
    // so the clean-up must leave it.
    const auto unrelated = state / ".proxy-recovery.plist.keep";
    for (const auto& path : stale)
        fs::writeNewFile(path, "half written", 0600);
    fs::writeNewFile(unrelated, "x", 0600);
    auto preferences = make();
    EXPECT_TRUE(preferences->needsRecovery());
    for (const auto& path : stale)
        EXPECT_FALSE(fs::exists(path)) << path;
    // Clearing by prefix alone would delete this file too.
    EXPECT_TRUE(fs::exists(unrelated));
    preferences->restore();
    EXPECT_EQ(storedConfigurations(), restoredStandard());
}

TEST_F(ProxyPreferencesTest, NotRoot) {
    writeStore(standardServices());
    auto user = make(501);
    // No journal exists yet, so there is nothing to recover whoever asks.
    EXPECT_FALSE(user->needsRecovery());
    EXPECT_NO_THROW(user->restore());  // nothing to restore: no session needed
    EXPECT_EQ(clientError([&] { user->enable(8303, kConsoleUID); }), "网络助手需要由系统启动");
    EXPECT_FALSE(fs::exists(journal));
    make()->enable(8303, kConsoleUID);
    // With a journal present restore has work to do, and the refusal must come before the journal
    // is removed.
    EXPECT_EQ(clientError([&] { user->restore(); }), "网络助手需要由系统启动");
    EXPECT_TRUE(fs::exists(journal));
}

// Fails one operation (the nth call of it) and records every operation.
struct Failing {
    Operation op;
    int nth;
};
// Arms the hooks afresh: the record is emptied and counting starts again, so operations done
// earlier in a test do not count. The hooks keep a reference to seen, which has to outlive them.
void failOnce(Faults& faults, std::vector<Operation>& seen, Failing failing) {
    seen.clear();
    // The count is on the heap because a std::function may be copied, and the copies have to share
    // it.
    auto calls = std::make_shared<int>(0);
    faults.before = [&seen](Operation op) { seen.push_back(op); };
    faults.fails = [failing, calls](Operation op) {
        // Other operations do not advance the count, and once it has passed nth the operation
        // succeeds again.
        return op == failing.op && ++*calls == failing.nth;
    };
}

// After a successful lock every exit unlocks and then synchronises.
void expectReleased(const std::vector<Operation>& seen, bool locked) {
    auto lock = std::find(seen.begin(), seen.end(), Operation::Lock);
    auto unlock = std::find(seen.begin(), seen.end(), Operation::Unlock);
    // When opening or locking failed there is no lock to give back, so an unlock would be an
    // error.
    if (!locked) {
        EXPECT_EQ(unlock, seen.end());
        return;
    }
    ASSERT_NE(unlock, seen.end());
    EXPECT_LT(lock, unlock);
    ASSERT_GE(seen.size(), 2u);
    // The order matters as well as the presence: synchronising is the very last operation, after
    // the lock has been given up.
    EXPECT_EQ(seen[seen.size() - 2], Operation::Unlock);
    EXPECT_EQ(seen.back(), Operation::Synchronize);
}

TEST_F(ProxyPreferencesTest, EnableFailures) {
    struct Case {
        Failing failing;
        const char* message;
        bool journal;
        bool committed;  // the store holds the new settings
    };
    // The table follows the order of the steps. Opening and locking come before the journal is
    // written; setting a configuration comes after. The second SetConfiguration fails when one
    // service has already been changed in the session, yet the store is untouched because nothing
    // was committed. Apply runs after the commit, so there the new settings are stored.
    const Case cases[] = {
        {{Operation::Open, 1}, "无法打开系统网络设置", false, false},
        {{Operation::Lock, 1}, "无法锁定网络设置", false, false},
        {{Operation::SetConfiguration, 1}, "系统代理设置失败", true, false},
        {{Operation::SetConfiguration, 2}, "系统代理设置失败", true, false},
        {{Operation::Commit, 1}, "系统代理授权或应用失败", true, false},
        {{Operation::Apply, 1}, "系统代理授权或应用失败", true, true},
    };
    std::vector<Operation> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        writeStore(standardServices());
        // Ensures that a journal found afterwards was written by this case.
        std::filesystem::remove(journal);
        failOnce(*faults, seen, c.failing);
        auto prefs = make();
        EXPECT_EQ(clientError([&] { prefs->enable(8303, kConsoleUID); }), c.message);
        EXPECT_EQ(fs::exists(journal), c.journal);
        auto stored = storedConfigurations();
        EXPECT_EQ(stored[0] == pointedAt(*standardServices()[0].configuration, 8303), c.committed);
        if (!c.committed) {
            EXPECT_EQ(stored, untouchedStandard());
        }
        // Just the Open and Lock cases end without having held the lock.
        expectReleased(seen, c.failing.op != Operation::Open && c.failing.op != Operation::Lock);
        // Whatever failed, the earlier settings can be had back.
        *faults = {};
        prefs->restore();
        // Every journaled service is written back, so the one without a configuration gets an
        // empty one even where enable had not changed the store.
        EXPECT_EQ(storedConfigurations(), c.journal ? restoredStandard() : untouchedStandard());
        EXPECT_FALSE(fs::exists(journal));
    }
}

TEST_F(ProxyPreferencesTest, RestoreFailuresKeepTheJournal) {
    struct Case {
        Failing failing;
        const char* message;
    };
    // Three services are journaled, so the third SetConfiguration is the last write-back and fails
    // after two have gone through in the session.
    const Case cases[] = {
        {{Operation::Open, 1}, "无法打开系统网络设置"},
        {{Operation::Lock, 1}, "无法锁定网络设置以恢复代理"},
        {{Operation::SetConfiguration, 1}, "无法恢复系统代理"},
        {{Operation::SetConfiguration, 3}, "无法恢复系统代理"},
        {{Operation::Commit, 1}, "代理恢复未获授权，请点击恢复代理重试"},
        {{Operation::Apply, 1}, "代理恢复未获授权，请点击恢复代理重试"},
    };
    std::vector<Operation> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        writeStore(standardServices());
        *faults = {};
        auto prefs = make();
        prefs->enable(8303, kConsoleUID);
        // Armed after enable, so the counts refer to operations of the restore alone.
        failOnce(*faults, seen, c.failing);
        EXPECT_EQ(clientError([&] { prefs->restore(); }), c.message);
        // This holds even when Apply fails after the commit: the values are back in the store, but
        // the journal remains so that a retry can finish the job.
        EXPECT_TRUE(prefs->needsRecovery());
        expectReleased(seen, c.failing.op != Operation::Open && c.failing.op != Operation::Lock);
        *faults = {};
        prefs->restore();
        EXPECT_EQ(storedConfigurations(), restoredStandard());
        EXPECT_FALSE(fs::exists(journal));
    }
}

TEST_F(ProxyPreferencesTest, JournalDirectoryOrWriteFailureChangesNothing) {
    writeStore(standardServices());
    const std::string store = fs::readFile(paths.store);
    // The journal's directory cannot be created under a file.
    std::ofstream(dir / "state") << "a file";
    EXPECT_THROW(make()->enable(8303, kConsoleUID), std::system_error);
    EXPECT_EQ(fs::readFile(paths.store), store);
    // Clears the obstacle, so the second half reaches the write and does not fail at the directory
    // again.
    std::filesystem::remove(dir / "state");

    // The write itself fails: no file may grow past one byte.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. Ignored, it
    // lets the write fail with an error that can be thrown.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // Lowers just the soft limit. The hard limit stays, since an unprivileged process could not
    // raise it again.
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    EXPECT_THROW(make()->enable(8303, kConsoleUID), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler are back before the assertions, so later file writes are unaffected.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(fs::readFile(paths.store), store);
}

TEST_F(ProxyPreferencesTest, JournalRemovalFailureAfterRestoringIsRetried) {
    writeStore(standardServices());
    auto prefs = make();
    prefs->enable(8303, kConsoleUID);
    // Something takes the journal's place just before it is removed.
    const auto aside = dir / "journal-aside";
    // Apply comes after the commit and before the journal is removed, which makes it the moment to
    // swap the file. A directory with something in it cannot be removed like a file, so the
    // removal fails.
    faults->before = [&](Operation op) {
        if (op != Operation::Apply) return;
        std::filesystem::rename(journal, aside);
        std::filesystem::create_directory(journal);
        std::ofstream(journal / "occupied") << "x";
    };
    EXPECT_THROW(prefs->restore(), std::system_error);
    EXPECT_EQ(storedConfigurations(), restoredStandard());  // restored and applied all the same
    *faults = {};
    // Puts the real journal back, leaving a store already restored beside a journal that still
    // exists.
    std::filesystem::remove_all(journal);
    std::filesystem::rename(aside, journal);
    prefs->restore();  // nothing passes the ownership test now; the journal goes
    EXPECT_EQ(storedConfigurations(), restoredStandard());
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(ProxyPreferencesTest, EnableWaitsForAnotherWriterAndSeesItsChange) {
    writeStore(standardServices());
    // The child uses ready to tell that it holds the lock, and waits on go before it writes.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto session = platform::netprefs::FileNetworkPreferences(paths).open("writer");
        bool ok = session && session->lock();
        // The result is sent even on failure, so the parent does not wait forever on the read.
        char c = ok ? '1' : '0';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ok = ok &&
             session->setProxiesConfiguration(
                 4, dict({{"HTTPProxy", Value::string("written.while.locked")}})) &&
             session->commit();
        session->unlock();
        ::_exit(ok ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    // From here on the lock is held elsewhere, so enable cannot get it at once.
    ASSERT_EQ(c, '1');
    // A further process has to release the writer, because this one is about to block inside
    // enable. The pause of 200 ms gives enable time to reach the lock first.
    pid_t releaser = ::fork();
    if (releaser == 0) {
        ::usleep(200 * 1000);
        (void)!::write(go[1], "g", 1);
        ::_exit(0);
    }
    make()->enable(8303, kConsoleUID);
    Value journaled = platform::plist::parse(fs::readFile(journal));
    // Finding the writer's value shows that enable read the settings after getting the lock.
    // Values read earlier would have journaled eth as empty, and a restore would then have lost
    // the writer's change.
    EXPECT_EQ(journaled.get("eth")->get("HTTPProxy"), Value::string("written.while.locked"));
    int status = 0;
    // The writer's exit status confirms that its own change was set and committed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::waitpid(releaser, &status, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

}  // namespace
}  // namespace proxytest
