// Enable + restore with the console user's desktop targets (GNOME through dconf, KDE's
// kioslaverc, through marrowlink-desktop-agent run as the user) against the same without them, in
// one run; and, for scale, the desktop's seven keys read, set and put back with one gsettings
// process per key. Runs in a private mount namespace of its own (a tmpfs /run, a throwaway user
// in a private /etc/passwd, that user's session bus), so the machine is left alone.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/desktop/agent_desktop_settings.h"
#include "platform/fs/files.h"
#include "platform/netprefs/network_preferences.h"
#include "platform/netprefs/testing/scratch_store.h"
#include "proxy/desktop_proxy.h"
#include "proxy/proxy_preferences.h"

namespace {

namespace desktop = platform::desktop;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The same number is written out again in kRuntime, kBus and the passwd line Sandbox appends, so
// all of them change together.
constexpr uid_t kUid = 1778;
const stdfs::path kRoot = "/run/desktop-bench";
const stdfs::path kHome = kRoot / "home";
const stdfs::path kRuntime = "/run/user/1778";
const std::string kBus = "unix:path=/run/user/1778/bus";

// Points a child at the directories Sandbox creates and at the bus it starts, so settings are read
// and written for the throwaway user.
std::vector<std::string> userEnvironment() {
    return {"HOME=" + kHome.string(), "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + kRuntime.string(),
            "DBUS_SESSION_BUS_ADDRESS=" + kBus};
}

// Counts the agent sessions opened.
class Counting final : public desktop::DesktopSettings {
  public:
    explicit Counting(std::shared_ptr<desktop::DesktopSettings> real) : real_(std::move(real)) {}
    std::unique_ptr<desktop::Session> open(uid_t uid, desktop::Bus bus) override {
        // Counted before the call is passed on, so an open that fails still counts.
        ++opened;
        return real_->open(uid, bus);
    }
    int opened = 0;

  private:
    std::shared_ptr<desktop::DesktopSettings> real_;
};

struct Root final : EffectiveUser {
    uid_t id() const override { return 0; }
};

// Set-up failures caught here leave a text in `error` instead of throwing, and `bus` may then be
// empty, so callers check `error` first. `reaper` is declared before `bus` because the bus process
// is started with it and must be destroyed first.
struct Sandbox {
    std::string error;
    std::shared_ptr<platform::process::Reaper> reaper =
        std::make_shared<platform::process::Reaper>();
    std::optional<desktop::UserProcess> bus;
    platform::netprefs::testing::ScratchStore scratch;

    Sandbox() {
        // The order matters: a new mount namespace still shares propagation with the old one, so
        // "/" is made private recursively before anything is mounted. Otherwise the tmpfs could
        // appear over the machine's own /run.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
            error = "needs root and a private mount namespace";
            return;
        }
        stdfs::create_directories(kHome);
        stdfs::create_directories(kRuntime);
        // Root created these directories, but the bus daemon runs as the user and has to create
        // its socket in kRuntime.
        if (::chown(kHome.c_str(), kUid, kUid) != 0 || ::chown(kRuntime.c_str(), kUid, kUid) != 0) {
            error = "cannot give the user a home";
            return;
        }
        stdfs::permissions(kRuntime, stdfs::perms::owner_all);
        platform::fs::writeFileAtomic(kRoot / "passwd",
                                      platform::fs::readFile("/etc/passwd") +
                                          "mlbench:x:1778:1778::" + kHome.string() + ":/bin/sh\n",
                                      0644);
        // Has to precede the passwdAccount(kUid) lookups, whose result is dereferenced unchecked:
        // the user exists only in this copy.
        if (::mount((kRoot / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            error = "cannot bind a private user database";
            return;
        }
        bus.emplace(desktop::UserProcess::start(
            "/usr/bin/dbus-daemon",
            {"--session", "--nofork", "--nopidfile", "--address=" + kBus, "--print-address=3"},
            *desktop::passwdAccount(kUid), userEnvironment(), reaper));
        // The daemon prints its address on descriptor 3 once it listens, so the line's arrival is
        // the ready signal. Its text is not needed, as --address already fixed it.
        if (!bus->receiveLine(4096, Clock::now() + std::chrono::seconds(10)))
            error = "the user's session bus did not start";
        scratch.writeOneService();
    }

    // Each result works on the same state directory and store, so one must have restored before
    // another enables.
    ProxyPreferences preferences(std::shared_ptr<DesktopProxy> desktop) {
        const auto state = scratch.dir() / "state";
        return ProxyPreferences(
            state, std::make_shared<platform::netprefs::FileNetworkPreferences>(scratch.paths()),
            std::make_shared<Root>(), std::move(desktop));
    }

    // Output and exit status are both dropped; one 20-second deadline covers reading and waiting
    // together.
    void runAsUser(const std::vector<std::string>& command) {
        auto child =
            desktop::UserProcess::start(command[0], {command.begin() + 1, command.end()},
                                        *desktop::passwdAccount(kUid), userEnvironment(), reaper);
        child.closeInput();
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // Draining the output keeps the child from blocking on a full pipe before it can exit.
        while (child.receiveLine(1 << 20, deadline)) {
        }
        child.waitUntil(deadline);
    }
};

// Built at the first call, so the process changes its mount namespace only once the benchmark
// runs.
Sandbox& sandbox() {
    static Sandbox s;
    return s;
}

double secondsOf(const std::function<void()>& work) {
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_EnableRestoreWithDesktopTargets(benchmark::State& state) {
    Sandbox& s = sandbox();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    desktop::AgentOptions options;
    options.agent = MARROWLINK_DESKTOP_AGENT;
    options.kdeSession = [](uid_t) { return false; };
    options.reaper = s.reaper;  // the user's bus is ours too, not an orphan to end
    auto counting =
        std::make_shared<Counting>(std::make_shared<desktop::AgentDesktopSettings>(options));
    auto withDesktop = s.preferences(std::make_shared<DesktopProxy>(
        counting, s.scratch.dir() / "state" / "desktop-recovery.plist", s.scratch.paths().running));
    auto storeOnly = s.preferences(nullptr);

    double with = 0, without = 0, perKey = 0;
    for (auto _ : state) {
        double cycle = secondsOf([&] {
            withDesktop.enable(8303, kUid);
            withDesktop.restore();
        });
        with += cycle;
        state.SetIterationTime(cycle);
        without += secondsOf([&] {
            storeOnly.enable(8303, kUid);
            storeOnly.restore();
        });
        // The same seven GNOME keys the way a gsettings-per-key tool does it: read, set, put back.
        perKey += secondsOf([&] {
            const char* keys[][2] = {
                {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy.http", "host"},
                {"org.gnome.system.proxy.http", "port"},  {"org.gnome.system.proxy.https", "host"},
                {"org.gnome.system.proxy.https", "port"}, {"org.gnome.system.proxy.socks", "host"},
                {"org.gnome.system.proxy.socks", "port"}};
            for (auto& k : keys)
                s.runAsUser({"/usr/bin/gsettings", "get", k[0], k[1]});
            for (auto& k : keys)
                s.runAsUser({"/usr/bin/gsettings", "set", k[0], k[1],
                             std::string(k[1]) == "port"   ? "8303"
                             : std::string(k[1]) == "mode" ? "manual"
                                                           : "127.0.0.1"});
            for (auto& k : keys)
                s.runAsUser({"/usr/bin/gsettings", "reset", k[0], k[1]});
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["store_only_ms"] = without / n * 1e3;
    state.counters["with_desktop_ms"] = with / n * 1e3;
    state.counters["desktop_added_ms"] = (with - without) / n * 1e3;
    state.counters["gsettings_per_key_ms"] = perKey / n * 1e3;
    state.counters["agent_starts_per_cycle"] = counting->opened / n;
    state.counters["per_key_vs_agent"] = perKey / std::max(with - without, 1e-9);
}
BENCHMARK(BM_EnableRestoreWithDesktopTargets)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
