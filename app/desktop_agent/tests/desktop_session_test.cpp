// The desktop agent for real: a throwaway user with its own HOME, a private session bus started
// as that user (dconf's service started by the bus), the installed GSettings schema, and KDE's
// own reader to check kioslaverc. Runs in private mount and network namespaces with its own /run,
// /etc/passwd and /etc/dconf, so nothing on the machine is touched; skipped without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "model/client_error.h"
#include "platform/desktop/agent_desktop_settings.h"
#include "platform/fs/files.h"
#include "platform/netprefs/network_preferences.h"
#include "platform/netprefs/testing/scratch_store.h"
#include "platform/process/child_process.h"
#include "proxy/desktop_proxy.h"
#include "proxy/proxy_preferences.h"

namespace {

namespace desktop = platform::desktop;
namespace stdfs = std::filesystem;
using desktop::Account;
using desktop::Clock;
using desktop::UserProcess;

constexpr uid_t kUid = 1777;
const stdfs::path kRoot = "/run/desktop-test";
const stdfs::path kHome = kRoot / "home";
const stdfs::path kRuntime = "/run/user/1777";
const stdfs::path kKioslaverc = kHome / ".config" / "kioslaverc";
const std::string kBusAddress = "unix:path=/run/user/1777/bus";

// Polls until done() holds or a minute has passed: only against a hang, so that a loaded machine
// is never mistaken for a fault. Returns whether it holds.
template <class Done>
bool eventually(Done done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
bool gSandbox = false;
std::string gWhyNot;

// Private namespaces, a /run of our own and the throwaway user in a private /etc/passwd.
void enterSandbox() {
    if (::geteuid() != 0) {
        gWhyNot = "needs root";
        return;
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        gWhyNot = "no mount or network namespace";
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        ::mount("tmpfs", "/etc/dconf", "tmpfs", 0, "mode=0755") != 0) {
        gWhyNot = "cannot mount in the namespace";
        return;
    }
    stdfs::create_directories(kRoot);
    std::string passwd = platform::fs::readFile("/etc/passwd");
    passwd += "mltest:x:1777:1777::" + kHome.string() + ":/bin/sh\n";
    platform::fs::writeFileAtomic(kRoot / "passwd", passwd, 0644);
    std::string group = platform::fs::readFile("/etc/group") + "mltest:x:1777:\n";
    platform::fs::writeFileAtomic(kRoot / "group", group, 0644);
    if (::mount((kRoot / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((kRoot / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
        gWhyNot = "cannot bind the private user database";
        return;
    }
    stdfs::create_directories("/etc/dconf/profile");
    gSandbox = true;
}

std::vector<std::string> userEnvironment() {
    return {"HOME=" + kHome.string(), "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + kRuntime.string(),
            "DBUS_SESSION_BUS_ADDRESS=" + kBusAddress};
}

Account account() {
    return *desktop::passwdAccount(kUid);
}

std::shared_ptr<platform::process::Reaper> reaper() {
    static auto shared = std::make_shared<platform::process::Reaper>();
    return shared;
}

// Runs a command as the user and gives its standard output, lines joined with '\n'.
std::string runAsUser(const std::vector<std::string>& command) {
    // The child's channel is descriptor 3; its standard output is /dev/null until moved there.
    std::vector<std::string> arguments{"-c", "exec \"$@\" >&3", "sh"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    auto child = UserProcess::start("/bin/sh", arguments, account(), userEnvironment(), reaper());
    child.closeInput();
    std::string out;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (auto line = child.receiveLine(1 << 20, deadline))
        out += *line + "\n";
    EXPECT_TRUE(child.waitUntil(deadline)) << command[0];
    return out;
}

std::string dump() {
    return runAsUser({"/usr/bin/dconf", "dump", "/system/proxy/"});
}
void dconfWrite(const std::string& key, const std::string& value) {
    runAsUser({"/usr/bin/dconf", "write", "/system/proxy/" + key, value});
}
std::string gsettings(const std::string& schema, const std::string& key) {
    return runAsUser({"/usr/bin/gsettings", "get", schema, key});
}
std::string kread(const std::string& key) {
    return runAsUser({"/usr/bin/kreadconfig5", "--file", kKioslaverc.string(), "--group",
                      "Proxy Settings", "--key", key, "--default", "(absent)"});
}
std::optional<std::string> kioslaverc() {
    if (!stdfs::exists(kKioslaverc)) return std::nullopt;
    return platform::fs::readFile(kKioslaverc);
}
void writeKioslaverc(const std::string& bytes) {
    stdfs::create_directories(kKioslaverc.parent_path());
    platform::fs::writeFileAtomic(kKioslaverc, bytes, 0600);
    EXPECT_EQ(::chown(kKioslaverc.parent_path().c_str(), kUid, kUid), 0);
    EXPECT_EQ(::chown(kKioslaverc.c_str(), kUid, kUid), 0);
}

ino_t inode(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Live (not zombie) processes of the throwaway user in this test's namespace (other tests run
// the same user in theirs).
std::vector<pid_t> userProcesses() {
    std::vector<pid_t> out;
    std::error_code ec;
    const auto ns = stdfs::read_symlink("/proc/self/ns/mnt", ec);
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (stdfs::read_symlink(entry.path() / "ns" / "mnt", ec) != ns) continue;
        std::ifstream status(entry.path() / "status");
        std::string line, state;
        bool ours = false;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0) state = line;
            if (line.rfind("Uid:", 0) == 0) ours = line.find("\t1777\t") != std::string::npos;
        }
        if (ours && state.find('Z') == std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

class DesktopSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!gSandbox) GTEST_SKIP() << gWhyNot;
        stdfs::remove_all(kHome);
        stdfs::remove_all(kRuntime);
        stdfs::remove_all(kRoot / "state");
        stdfs::remove("/etc/dconf/profile/user");
        stdfs::create_directories(kHome);
        stdfs::create_directories(kRuntime);
        ASSERT_EQ(::chown(kHome.c_str(), kUid, kUid), 0);
        ASSERT_EQ(::chown(kRuntime.c_str(), kUid, kUid), 0);
        stdfs::permissions(kRuntime, stdfs::perms::owner_all);
        startBus();
    }
    void TearDown() override {
        if (!gSandbox) return;
        stopBus();
        stdfs::remove("/etc/dconf/profile/user");
    }

    void startBus() {
        bus.emplace(UserProcess::start("/usr/bin/dbus-daemon",
                                       {"--session", "--nofork", "--nopidfile",
                                        "--address=" + kBusAddress, "--print-address=3"},
                                       account(), userEnvironment(), reaper()));
        ASSERT_TRUE(bus->receiveLine(4096, Clock::now() + std::chrono::seconds(10)));
    }

    // dconf's service first, by the pid the bus reports for it, then the bus.
    void stopBus() {
        if (!bus) return;
        std::string reply =
            runAsUser({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                       "--object-path", "/org/freedesktop/DBus", "--method",
                       "org.freedesktop.DBus.GetConnectionUnixProcessID", "ca.desrt.dconf"});
        if (auto at = reply.find("uint32 "); at != std::string::npos) {
            pid_t pid = std::stoi(reply.substr(at + 7));
            ::kill(pid, SIGTERM);
            eventually([pid] {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string text;
                std::getline(stat, text);
                return ::kill(pid, 0) != 0 || text.find(") Z") != std::string::npos;
            });
        }
        bus->stop(SIGTERM, std::chrono::seconds(2));
        bus.reset();
    }

    std::shared_ptr<desktop::DesktopSettings> settings(
        std::chrono::milliseconds timeLimit = std::chrono::seconds(10),
        const stdfs::path& agent = MARROWLINK_DESKTOP_AGENT,
        std::function<std::optional<Account>(uid_t)> accounts = {}) {
        desktop::AgentOptions options;
        options.agent = agent;
        options.timeLimit = timeLimit;
        if (accounts) options.accounts = std::move(accounts);
        options.kdeSession = [](uid_t) { return false; };
        options.reaper = reaper();
        return std::make_shared<desktop::AgentDesktopSettings>(options);
    }
    DesktopProxy proxy() {
        return DesktopProxy(settings(), kRoot / "state" / "desktop-recovery.plist",
                            kRoot / "state" / "proxies.plist");
    }

    void expectPointedAt(int port) {
        const std::string p = std::to_string(port) + "\n";
        EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'\n");
        for (const char* protocol : {"http", "https", "socks"}) {
            std::string schema = std::string("org.gnome.system.proxy.") + protocol;
            EXPECT_EQ(gsettings(schema, "host"), "'127.0.0.1'\n") << protocol;
            EXPECT_EQ(gsettings(schema, "port"), p) << protocol;
        }
        EXPECT_EQ(kread("ProxyType"), "1\n");
        EXPECT_EQ(kread("httpProxy"), "http://127.0.0.1 " + p);
        EXPECT_EQ(kread("httpsProxy"), "http://127.0.0.1 " + p);
        EXPECT_EQ(kread("socksProxy"), "socks://127.0.0.1 " + p);
    }

    // The user's values of every kind: strings, a port, a port of the wrong type, keys we do not
    // manage, and a kioslaverc with comments, escapes, other groups and no final line break.
    void userValues() {
        dconfWrite("mode", "'auto'");
        dconfWrite("autoconfig-url", "'http://wpad.example/proxy.pac'");
        dconfWrite("ignore-hosts", "['localhost', '*.corp']");
        dconfWrite("http/host", "'proxy.example.net'");
        dconfWrite("http/port", "3128");
        dconfWrite("socks/port", "uint32 1080");
        writeKioslaverc(
            "# mine\n[Proxy Settings]\nProxyType=2\nhttpProxy = \\shttp://proxy 3128\n"
            "NoProxyFor=localhost,.corp\n\n[Other]\nsocksProxy=keep me\n\n[Proxy Settings]\n"
            "Proxy Config Script=http://wpad/x.pac");
    }

    std::optional<UserProcess> bus;
};

TEST_F(DesktopSessionTest, EnableThenRestoreIsByteForByte) {
    struct Case {
        const char* name;
        bool values;
    };
    for (const Case c : {Case{"nothing set, no kioslaverc", false}, Case{"user values", true}}) {
        SCOPED_TRACE(c.name);
        runAsUser({"/usr/bin/dconf", "reset", "-f", "/system/proxy/"});
        stdfs::remove(kKioslaverc);
        if (c.values) userValues();
        const std::string dumpBefore = dump();
        const auto fileBefore = kioslaverc();

        auto p = proxy();
        p.enable(kUid, 8303);
        expectPointedAt(8303);
        if (c.values) {
            EXPECT_EQ(gsettings("org.gnome.system.proxy", "ignore-hosts"),
                      "['localhost', '*.corp']\n");
            EXPECT_EQ(kread("NoProxyFor"), "localhost,.corp\n");
            EXPECT_EQ(runAsUser({"/usr/bin/kreadconfig5", "--file", kKioslaverc.string(), "--group",
                                 "Other", "--key", "socksProxy"}),
                      "keep me\n");
        }
        const auto enabledInode = inode(kKioslaverc);
        p.restore();
        EXPECT_EQ(dump(), dumpBefore);
        if (c.values) {
            EXPECT_EQ(kioslaverc(), fileBefore);
        } else {
            // Not removed: an empty file renamed into place, which running readers follow.
            EXPECT_EQ(kioslaverc(), "");
            EXPECT_NE(inode(kKioslaverc), enabledInode);
        }
        EXPECT_FALSE(p.needsRecovery());
    }
}

TEST_F(DesktopSessionTest, AValueTheUserChangedSinceStays) {
    userValues();
    auto p = proxy();
    p.enable(kUid, 8303);
    dconfWrite("http/host", "'mine.example'");
    runAsUser({"/usr/bin/kwriteconfig5", "--file", kKioslaverc.string(), "--group",
               "Proxy Settings", "--key", "httpsProxy", "http://mine 1"});
    p.restore();
    EXPECT_EQ(gsettings("org.gnome.system.proxy.http", "host"), "'mine.example'\n");
    EXPECT_EQ(gsettings("org.gnome.system.proxy.http", "port"), "8303\n");
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'auto'\n");
    EXPECT_EQ(gsettings("org.gnome.system.proxy.https", "host"), "''\n");
    EXPECT_EQ(kread("httpsProxy"), "http://mine 1\n");
    EXPECT_EQ(kread("httpProxy"), " http://proxy 3128\n");  // the file escapes the blank
    EXPECT_EQ(kread("ProxyType"), "2\n");
    EXPECT_EQ(kread("socksProxy"), "(absent)\n");
}

// An administrator's lock (a dconf system database) or immutable marker refuses the enable
// before anything is written.
TEST_F(DesktopSessionTest, LockedKeysFailTheEnableWithNothingWritten) {
    struct Case {
        const char* name;
        bool dconfLock;
        const char* kde;
    };
    const Case cases[] = {
        {"dconf lock on mode", true, "[Proxy Settings]\nProxyType=0\n"},
        {"immutable KDE group", false, "[Proxy Settings][$i]\nProxyType=0\n"},
        {"immutable KDE key", false, "[Proxy Settings]\nhttpProxy[$i]=http://admin 8080\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove("/etc/dconf/profile/user");
        if (c.dconfLock) {
            stdfs::create_directories("/etc/dconf/db/mltest.d/locks");
            platform::fs::writeFileAtomic("/etc/dconf/profile/user",
                                          "user-db:user\nsystem-db:mltest\n", 0644);
            platform::fs::writeFileAtomic("/etc/dconf/db/mltest.d/locks/proxy",
                                          "/system/proxy/mode\n", 0644);
            ASSERT_EQ(std::system("dconf compile /etc/dconf/db/mltest /etc/dconf/db/mltest.d"), 0);
        }
        writeKioslaverc(c.kde);
        dconfWrite("mode", "'none'");
        const std::string dumpBefore = dump();
        const auto fileBefore = kioslaverc();
        auto p = proxy();
        try {
            p.enable(kUid, 8303);
            ADD_FAILURE() << "enable succeeded";
        } catch (const ClientError& e) {
            EXPECT_EQ(e.message(), "系统代理设置失败");
        }
        EXPECT_EQ(dump(), dumpBefore);
        EXPECT_EQ(kioslaverc(), fileBefore);
        p.restore();  // the journal written before the refusal goes without a trace
        EXPECT_EQ(dump(), dumpBefore);
        EXPECT_EQ(kioslaverc(), fileBefore);
    }
}

TEST_F(DesktopSessionTest, WithoutTheUsersBusEnableSkipsAndRestoreUsesAPrivateBus) {
    userValues();
    const std::string dumpBefore = dump();
    const auto fileBefore = kioslaverc();
    stopBus();
    auto p = proxy();
    p.enable(kUid, 8303);  // skipped
    EXPECT_FALSE(p.needsRecovery());
    EXPECT_EQ(dump(), dumpBefore);
    EXPECT_EQ(kioslaverc(), fileBefore);

    startBus();
    p.enable(kUid, 8303);
    stopBus();  // logged out
    ASSERT_TRUE(userProcesses().empty());
    p.restore();
    EXPECT_EQ(dump(), dumpBefore);
    EXPECT_EQ(kioslaverc(), fileBefore);
    EXPECT_FALSE(p.needsRecovery());
    // The private bus and the dconf service it started are gone again.
    std::vector<pid_t> left;
    EXPECT_TRUE(eventually([&] { return (left = userProcesses()).empty(); }))
        << left.size() << " process(es) of the user left";
}

// A session that dies (SIGKILL) at a chosen point of the enable, and splits the write per target
// so that the point between the GNOME and the KDE write exists.
class DyingSettings final : public desktop::DesktopSettings {
  public:
    DyingSettings(std::shared_ptr<desktop::DesktopSettings> real, int dieAt)
        : real_(std::move(real)), dieAt_(dieAt) {}
    std::unique_ptr<desktop::Session> open(uid_t uid, desktop::Bus bus) override {
        return std::make_unique<DyingSession>(real_->open(uid, bus), dieAt_);
    }

  private:
    class DyingSession final : public desktop::Session {
      public:
        DyingSession(std::unique_ptr<desktop::Session> real, int dieAt)
            : real_(std::move(real)), dieAt_(dieAt) {}
        desktop::Snapshot read() override { return real_->read(); }
        void write(const std::vector<desktop::Change>& changes) override {
            int step = 0;
            for (const auto& c : changes) {
                if (++step == dieAt_) ::raise(SIGKILL);
                real_->write({c});
            }
            if (++step == dieAt_) ::raise(SIGKILL);
        }

      private:
        std::unique_ptr<desktop::Session> real_;
        int dieAt_;
    };
    std::shared_ptr<desktop::DesktopSettings> real_;
    int dieAt_;
};

TEST_F(DesktopSessionTest, KilledBetweenTheJournalAndAnyWriteAFreshRestoreIsExact) {
    const char* points[] = {"", "after the journal, before any write",
                            "between the GNOME and the KDE write", "after both writes"};
    for (int dieAt = 1; dieAt <= 3; ++dieAt) {
        SCOPED_TRACE(points[dieAt]);
        runAsUser({"/usr/bin/dconf", "reset", "-f", "/system/proxy/"});
        userValues();
        const std::string dumpBefore = dump();
        const auto fileBefore = kioslaverc();
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            DesktopProxy dying(std::make_shared<DyingSettings>(settings(), dieAt),
                               kRoot / "state" / "desktop-recovery.plist",
                               kRoot / "state" / "proxies.plist");
            try {
                dying.enable(kUid, 8303);
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (dieAt == 3) expectPointedAt(8303);
        auto fresh = proxy();
        ASSERT_TRUE(fresh.needsRecovery());
        fresh.restore();
        EXPECT_EQ(dump(), dumpBefore);
        EXPECT_EQ(kioslaverc(), fileBefore);
    }
}

// An account database that cannot be asked (a directory service not up yet at boot) is no sign
// that the user is gone: the restore fails and stays owed with its journal, and is exact later.
TEST_F(DesktopSessionTest, AnAccountDatabaseThatCannotBeAskedKeepsTheJournal) {
    userValues();
    const std::string dumpBefore = dump();
    const auto fileBefore = kioslaverc();
    proxy().enable(kUid, 8303);
    DesktopProxy down(settings(std::chrono::seconds(10), MARROWLINK_DESKTOP_AGENT,
                               [](uid_t) -> std::optional<Account> {
                                   throw std::system_error(ENOENT, std::generic_category(),
                                                           "look up the account of uid 1777");
                               }),
                      kRoot / "state" / "desktop-recovery.plist",
                      kRoot / "state" / "proxies.plist");
    try {
        down.restore(kUid);
        ADD_FAILURE() << "restored without an account";
    } catch (const DesktopStepError& e) {
        EXPECT_NE(e.reason().find("look up the account of uid 1777"), std::string::npos)
            << e.reason();
    }
    expectPointedAt(8303);
    auto fresh = proxy();
    ASSERT_TRUE(fresh.needsRecovery());
    fresh.restore();
    EXPECT_EQ(dump(), dumpBefore);
    EXPECT_EQ(kioslaverc(), fileBefore);
}

// The whole of enable and restore, store and desktop together, across a port switch.
TEST_F(DesktopSessionTest, APortSwitchThroughTheSystemProxyRestoresTheFirstValues) {
    userValues();
    const std::string dumpBefore = dump();
    const auto fileBefore = kioslaverc();
    platform::netprefs::testing::ScratchStore scratch;
    scratch.writeOneService();
    struct Root final : EffectiveUser {
        uid_t id() const override { return 0; }
    };
    const auto state = scratch.dir() / "state";
    ProxyPreferences prefs(
        state, std::make_shared<platform::netprefs::FileNetworkPreferences>(scratch.paths()),
        std::make_shared<Root>(),
        std::make_shared<DesktopProxy>(settings(), state / "desktop-recovery.plist",
                                       scratch.paths().running));
    prefs.enable(8303, kUid);
    prefs.enable(8304, kUid);
    expectPointedAt(8304);
    prefs.restore();
    EXPECT_EQ(dump(), dumpBefore);
    EXPECT_EQ(kioslaverc(), fileBefore);
    EXPECT_FALSE(prefs.needsRecovery());
}

long sessionKeyring() {
    return ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
}

// Run as the user by the test below: reports on descriptor 3 what it has of its starter's.
int probe() {
    std::ostringstream out;
    int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    out << "tty=" << (tty >= 0 ? std::string("open") : std::strerror(errno)) << "\n";
    out << "sid=" << ::getsid(0) << "\npid=" << ::getpid() << "\nkeyring=" << sessionKeyring()
        << "\n";
    for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out << "fd " << entry.path().filename().string() << "="
            << stdfs::read_symlink(entry.path(), ec).string() << "\n";
    }
    std::string text = out.str();
    return ::write(3, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

// The agent runs as the user and nothing else: every ID and group the user's, a clean
// environment, its directory the user's home.
TEST_F(DesktopSessionTest, ChildrenRunWithTheUsersCredentialsOnly) {
    auto child = UserProcess::start("/bin/sleep", {"30"}, account(), userEnvironment(), reaper());
    const auto proc = stdfs::path("/proc") / std::to_string(child.pid());
    std::string status;
    std::string environ;
    // The new name shows as soon as exec begins, the new environment only once the program's
    // stack is set up, a moment later: wait for both.
    ASSERT_TRUE(eventually([&] {
        status = platform::fs::readFile(proc / "status");
        environ = platform::fs::readFile(proc / "environ");
        return status.find("Name:\tsleep") != std::string::npos && !environ.empty();
    })) << status;
    EXPECT_NE(status.find("Uid:\t1777\t1777\t1777\t1777\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Gid:\t1777\t1777\t1777\t1777\n"), std::string::npos) << status;
    EXPECT_NE(status.find("Groups:\t1777 \n"), std::string::npos) << status;
    std::string expected;
    for (const auto& e : userEnvironment())
        expected += e + '\0';
    EXPECT_EQ(environ, expected);
    EXPECT_EQ(stdfs::read_symlink(proc / "cwd"), kHome);
}

// Started from a process with a controlling terminal and a session keyring of its own (as a
// daemon run from a root shell has), a child gets neither: no terminal to push input into, no
// keys to read or add to, and nothing open but /dev/null and its channel.
TEST_F(DesktopSessionTest, ChildrenGetNoTerminalSessionOrKeyringOfTheirStarter) {
    int results[2];
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        std::string report;
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (::setsid() > 0 && master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
            int terminal = ::open(::ptsname(master), O_RDWR);  // becomes the controlling one
            long keyring = ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "ml-starter");
            if (terminal >= 0 && ::ioctl(terminal, TIOCSCTTY, 0) == 0 && keyring > 0) {
                report = "starter sid=" + std::to_string(::getsid(0)) +
                         "\nstarter keyring=" + std::to_string(keyring) + "\n";
                auto child = UserProcess::start("/proc/self/exe", {"--probe"}, account(),
                                                userEnvironment(), reaper());
                while (auto line = child.receiveLine(4096, Clock::now() + std::chrono::seconds(20)))
                    report += *line + "\n";
            }
        }
        [[maybe_unused]] auto n = ::write(results[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(results[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(results[0]);
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);

    std::map<std::string, std::string> facts;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            facts[line.substr(0, eq)] = line.substr(eq + 1);
    ASSERT_TRUE(facts.contains("starter sid") && facts.contains("pid")) << report;
    EXPECT_EQ(facts["tty"], std::strerror(ENXIO)) << "the starter's terminal is reachable";
    EXPECT_EQ(facts["sid"], facts["pid"]) << "not a session of its own";
    EXPECT_NE(facts["keyring"], facts["starter keyring"]) << "the starter's session keyring";
    EXPECT_GT(std::stol(facts["keyring"]), 0);
    EXPECT_EQ(facts["fd 0"], "/dev/null");
    EXPECT_EQ(facts["fd 1"], "/dev/null");
    EXPECT_EQ(facts["fd 2"], "/dev/null");
    EXPECT_EQ(facts["fd 3"].rfind("socket:", 0), 0u) << facts["fd 3"];
    // The fourth is the probe's own listing of /proc/self/fd.
    EXPECT_EQ(facts.count("fd 5"), 0u) << report;
}

// A file the agent reads that it must not wait on (kioslaverc, or dconf's database, which dconf
// would open blocking): refused at once with a clear error, not after the time limit.
TEST_F(DesktopSessionTest, AFileTheAgentReadsThatIsNoReadableFileIsRefusedAtOnce) {
    const stdfs::path dconfDatabase = kHome / ".config" / "dconf" / "user";
    struct Case {
        const char* name;
        stdfs::path path;
        std::function<void(const stdfs::path&)> make;
        const char* error;
    };
    const Case cases[] = {
        {"kioslaverc a FIFO", kKioslaverc,
         [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "kioslaverc is not a regular file"},
        {"kioslaverc a device", kKioslaverc,
         [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); },
         "/dev/zero is not a regular file"},
        {"kioslaverc unreadable", kKioslaverc,
         [](const stdfs::path& p) {
             writeKioslaverc("[Proxy Settings]\nProxyType=0\n");
             stdfs::permissions(p, stdfs::perms::none);
         },
         "kioslaverc: Permission denied"},
        {"dconf's database a FIFO", dconfDatabase,
         [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "dconf/user is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(kHome / ".config");
        stdfs::create_directories(c.path.parent_path());
        c.make(c.path);
        ASSERT_EQ(std::system(("chown -Rh 1777:1777 " + (kHome / ".config").string()).c_str()), 0);
        try {
            settings(std::chrono::seconds(30))->open(kUid, desktop::Bus::user)->read();
            ADD_FAILURE() << "read succeeded";
        } catch (const desktop::DesktopError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    stdfs::remove_all(kHome / ".config");
}

// The agent's writer refuses what could not be put back as it is, before anything is stored.
TEST_F(DesktopSessionTest, TheAgentWritesNoValueThatCouldNotBeRestored) {
    userValues();
    const std::string dumpBefore = dump();
    const auto fileBefore = kioslaverc();
    const desktop::Change cases[] = {
        {desktop::kdeTarget, {{"httpProxy", "http://a 1\n[Other]\nx=y"}}, false, false, false},
        {desktop::gnomeTarget, {{"http/host", "'a\x01'"}}, false, false, false},
        {desktop::kdeTarget, {{"NoProxyFor", "everything"}}, false, false, false},
    };
    for (const auto& change : cases) {
        SCOPED_TRACE(change.values.begin()->first);
        auto session = settings()->open(kUid, desktop::Bus::user);
        // With a good change beside it, which must not be stored either.
        desktop::Change good{desktop::gnomeTarget, {{"mode", "'none'"}}, false, false, false};
        EXPECT_THROW(session->write({good, change}), desktop::DesktopError);
        EXPECT_EQ(dump(), dumpBefore);
        EXPECT_EQ(kioslaverc(), fileBefore);
    }
}

// Pids of the user's processes in uninterruptible sleep, in this test's namespace.
std::vector<pid_t> stuckUserProcesses() {
    std::vector<pid_t> out;
    for (pid_t pid : userProcesses()) {
        std::string stat = platform::fs::readFile("/proc/" + std::to_string(pid) + "/stat");
        if (stat.find(") D ") != std::string::npos) out.push_back(pid);
    }
    return out;
}

// kioslaverc on a file system whose reads never end: the agent is killed but cannot die, so the
// read fails with the documented message after the time limit and a grace, the session ends
// without waiting on it, the user gets no second agent while it is stuck, and it is reaped once
// the file system lets go.
TEST_F(DesktopSessionTest, AnAgentStuckInTheKernelIsLeftToTheReaper) {
    const auto mount = kRoot / "fuse";
    stdfs::create_directories(mount);
    auto server = platform::process::ChildProcess::spawnQuiet(MARROWLINK_HANGING_FUSE,
                                                              {mount.string(), "--allow-other"});
    std::error_code ec;
    ASSERT_TRUE(eventually([&] { return stdfs::exists(mount / "kioslaverc", ec); }))
        << "the file system is not mounted";
    stdfs::create_directories(kKioslaverc.parent_path());
    stdfs::create_symlink(mount / "kioslaverc", kKioslaverc);

    // Kept to the end: the reaper is the settings' (and goes with them).
    const auto agents = settings(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    try {
        agents->open(kUid, desktop::Bus::user)->read();
        ADD_FAILURE() << "read succeeded";
    } catch (const desktop::DesktopError& e) {
        EXPECT_STREQ(e.what(), desktop::agentUnkillable);
    }
    // Only against a hang: the limit and the grace are well below this.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    const auto stuck = stuckUserProcesses();
    EXPECT_EQ(stuck.size(), 1u);
    // While it is stuck, the user's next session fails at once instead of adding another.
    try {
        agents->open(kUid, desktop::Bus::user);
        ADD_FAILURE() << "a second agent was started";
    } catch (const desktop::DesktopError& e) {
        EXPECT_STREQ(e.what(), desktop::agentStillStuck);
    }
    EXPECT_EQ(stuckUserProcesses(), stuck);

    ::kill(server.pid(), SIGKILL);  // its requests end with it
    server.wait();
    for (pid_t pid : stuck) {
        const auto proc = stdfs::path("/proc") / std::to_string(pid);
        EXPECT_TRUE(eventually([&] { return !stdfs::exists(proc, ec); }))
            << "the stuck agent was not reaped once it ended";
    }
    stdfs::remove(kKioslaverc);
    EXPECT_TRUE(agents->open(kUid, desktop::Bus::user)->read().bus);
    ::umount2(mount.c_str(), MNT_DETACH);
}

// The private bus of a restore starts the user's own dconf service, which leaves a process
// behind stuck on the user's file system that never answers: it is no process the daemon
// started, yet it comes back to us, is killed when the session ends, and the user gets no new
// session while it lives; once the file system lets go it is reaped and sessions start again.
TEST_F(DesktopSessionTest, WhatASessionLeavesBehindIsOursToEndAndHoldsTheNextOneBack) {
    auto p = proxy();
    p.enable(kUid, 8303);
    stopBus();  // logged out: the restore goes through a private bus

    const auto mount = kRoot / "fuse-orphan";
    stdfs::create_directories(mount);
    auto server = platform::process::ChildProcess::spawnQuiet(MARROWLINK_HANGING_FUSE,
                                                              {mount.string(), "--allow-other"});
    std::error_code ec;
    ASSERT_TRUE(eventually([&] { return stdfs::exists(mount / "kioslaverc", ec); }))
        << "the file system is not mounted";
    const auto services = kHome / ".local" / "share" / "dbus-1" / "services";
    stdfs::create_directories(services);
    platform::fs::writeFileAtomic(kRoot / "dconf-service",
                                  "#!/bin/sh\ncat " + (mount / "kioslaverc").string() +
                                      " >/dev/null &\nexec /usr/libexec/dconf-service\n",
                                  0755);
    platform::fs::writeFileAtomic(
        services / "ca.desrt.dconf.service",
        "[D-BUS Service]\nName=ca.desrt.dconf\nExec=" + (kRoot / "dconf-service").string() + "\n",
        0644);
    for (const auto& dir : {kHome / ".local", kHome / ".local" / "share", services.parent_path(),
                            services, services / "ca.desrt.dconf.service"})
        ASSERT_EQ(::chown(dir.c_str(), kUid, kUid), 0);

    p.restore(kUid);
    // Only the leftover is there, stuck; neither the bus nor the dconf service.
    const auto stuck = stuckUserProcesses();
    EXPECT_EQ(stuck.size(), 1u);
    EXPECT_EQ(userProcesses(), stuck);
    try {
        settings()->open(kUid, desktop::Bus::user);
        ADD_FAILURE() << "a session started beside the earlier one's leftover";
    } catch (const desktop::DesktopError& e) {
        EXPECT_STREQ(e.what(), desktop::agentStillStuck);
    }
    EXPECT_EQ(stuckUserProcesses(), stuck);

    ::kill(server.pid(), SIGKILL);
    server.wait();
    EXPECT_TRUE(eventually([] { return userProcesses().empty(); }))
        << "the leftover did not end with the file system";
    // Ended is not yet reaped: the reaper's thread wakes for it a moment later.
    for (pid_t pid : stuck)
        EXPECT_TRUE(eventually([&] { return !stdfs::exists("/proc/" + std::to_string(pid), ec); }))
            << "not reaped";
    EXPECT_NO_THROW(settings()->open(kUid, desktop::Bus::user));
    ::umount2(mount.c_str(), MNT_DETACH);
}

// An agent that hangs, talks nonsense or never ends its line costs the time limit and no more.
TEST_F(DesktopSessionTest, AMisbehavingAgentIsCutOffAtTheTimeLimit) {
    const char* scripts[] = {"exec sleep 30", "echo nonsense; exec sleep 30", "exec yes {",
                             "exit 0"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        const auto agent = kRoot / "agent.sh";
        platform::fs::writeFileAtomic(agent, std::string("#!/bin/sh\n") + script + "\n", 0755);
        const auto start = Clock::now();
        EXPECT_THROW(
            settings(std::chrono::milliseconds(500), agent)->open(kUid, desktop::Bus::user)->read(),
            desktop::DesktopError);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // not the 30 s it would hang
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--probe") return probe();
    ::testing::InitGoogleTest(&argc, argv);
    enterSandbox();
    return RUN_ALL_TESTS();
}
