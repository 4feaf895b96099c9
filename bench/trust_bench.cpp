// The helper's watch over a client, against hashing that client's executable once: one full
// trust decision of an unchanged, already-checked client process, and one whole monitor tick
// (process alive, trust, owner probe) of a Helper whose session that client owns. The client is
// a 100 MB signed executable: a small program padded past its ELF end, then signed. Run as
// root: the client runs as another user, the requirement file must belong to root, and the
// benchmarks run in a network namespace of their own (so 127.0.0.1:8303 is ours).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "bench/process_cpu.h"
#include "platform/codesign/digest.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signing/signer.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fs/fd.h"
#include "platform/fs/files.h"
#include "platform/proc/proc.h"
#include "proxy/local_proxy.h"
#include "service/client_trust.h"
#include "service/helper.h"

namespace {

using bench::otherThreadsCpuSeconds;
using bench::processCpuSeconds;

namespace cs = platform::codesign;
namespace t = cs::testing;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUser = 1500;
constexpr std::size_t kClientSize = 100u << 20;

class FixedConsoleUser final : public platform::ConsoleUser {
  public:
    uid_t uid() const override { return kUser; }
};

struct Setup {
    Setup() {
        std::string bytes = platform::fs::readFile("/bin/sleep");
        bytes.resize(kClientSize, '\x5a');
        platform::fs::writeNewFile(client, bytes, 0755);
        cs::SigningInfo info = cs::sign(client, t::newEd25519KeyPem(), "com.marrowlink.mac");
        platform::fs::writeNewFile(requirementFile, cs::Requirement::designated(info).text() + "\n",
                                   0644);
        child.emplace(client, std::vector<std::string>{"600"}, kUser, kUser);
        // Past the change time's clock tick, so the verification can be remembered.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    t::TempDir dir;
    std::filesystem::path client = dir / "Marrowlink";
    std::filesystem::path requirementFile = dir / "helper-client.requirement";
    std::optional<t::ChildProcess> child;
    ClientTrust trust{std::make_shared<FixedConsoleUser>(), requirementFile};
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// The monitor's goal: its CPU at most this share of the hash's.
constexpr double kGoalRatioToHashCpu = 2e-4;

double hashSeconds = 0;     // mean of the baseline, for the ratio
double hashCpuSeconds = 0;  // the same in CPU time

void BM_HashClientExecutable(benchmark::State& state) {
    platform::UniqueFd fd(::open(setup().client.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return state.SkipWithError("cannot open the client");
    auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(cs::sha256(fd.get(), st.st_size));
    hashSeconds = std::chrono::duration<double>(Clock::now() - start).count() /
                  static_cast<double>(state.iterations());
    hashCpuSeconds = (processCpuSeconds() - cpuStart) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * st.st_size);
}
BENCHMARK(BM_HashClientExecutable)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_TrustDecisionOfCheckedClient(benchmark::State& state) {
    Setup& s = setup();
    pid_t pid = s.child->pid();
    if (!s.trust.trusted(pid, kUser)) return state.SkipWithError("client not trusted");
    auto start = Clock::now();
    for (auto _ : state) {
        if (!s.trust.trusted(pid, kUser)) return state.SkipWithError("client not trusted");
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count() /
                     static_cast<double>(state.iterations());
    if (hashSeconds > 0) state.counters["ratio_to_hash"] = seconds / hashSeconds;
    state.counters["hash_ms"] = hashSeconds * 1e3;
}
BENCHMARK(BM_TrustDecisionOfCheckedClient)->Unit(benchmark::kMicrosecond);

// The same client held across decisions, as the helper holds a connection's peer and the owner.
void BM_TrustDecisionOfHeldClient(benchmark::State& state) {
    Setup& s = setup();
    ClientTrust::Client client(s.child->pid(), kUser);
    if (!s.trust.trusted(client)) return state.SkipWithError("client not trusted");
    auto start = Clock::now();
    for (auto _ : state) {
        if (!s.trust.trusted(client)) return state.SkipWithError("client not trusted");
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count() /
                     static_cast<double>(state.iterations());
    if (hashSeconds > 0) state.counters["ratio_to_hash"] = seconds / hashSeconds;
    state.counters["hash_ms"] = hashSeconds * 1e3;
}
BENCHMARK(BM_TrustDecisionOfHeldClient)->Unit(benchmark::kMicrosecond);

// The store is not what a tick of a healthy owner touches.
class NoPreferences final : public ProxyPreferencesAccess {
  public:
    bool needsRecovery() const override { return false; }
    Services enable(std::int64_t, uid_t) override { return {}; }
    Services restore() override { return {}; }
};

// Root's listener at the default port stands in for the client's proxy core.
struct Core {
    platform::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    Core() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(LocalProxy::port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd.get(), 128) != 0)
            fd.reset();
    }
};

// The setup's client owns the session of `helper`; false (and the benchmark skipped) otherwise.
bool enableAsOwner(benchmark::State& state, Helper& helper, pid_t pid) {
    try {
        helper.queue().sync([&] { helper.perform("enable", pid, kUser); });
        return true;
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
}

// CPU of the whole process per tick: what the daemon spends each second while it watches.
void BM_MonitorTickOfWatchedOwner(benchmark::State& state) {
    Setup& s = setup();
    Core core;
    if (!core.fd) return state.SkipWithError("cannot listen at the default port");
    platform::codesign::testing::TempDir dir;
    Helper helper(std::make_shared<NoPreferences>(), s.trust, {}, dir / "proxies.plist");
    const pid_t pid = s.child->pid();
    if (!enableAsOwner(state, helper, pid)) return;
    auto owned = [&] {
        bool yes = false;
        helper.queue().sync([&] { yes = helper.session().ownerPID == pid; });
        return yes;
    };
    const double cpuStart = processCpuSeconds();
    for (auto _ : state)
        helper.queue().sync([&] { helper.monitorTick(); });
    const double cpuPerTick =
        (processCpuSeconds() - cpuStart) / static_cast<double>(state.iterations());
    if (!owned()) {
        const char* why = !platform::proc::processAlive(pid)                 ? "owner gone"
                          : !s.trust.trusted(pid, kUser)                     ? "owner not trusted"
                          : !Helper::localPortReady(LocalProxy::port, kUser) ? "core not ready"
                                                                             : "?";
        return state.SkipWithError((std::string("the tick lost a healthy owner: ") + why).c_str());
    }
    state.counters["cpu_us_per_tick"] = cpuPerTick * 1e6;
    // Against the hash's CPU, and against its wall time as the decision above is measured.
    if (hashCpuSeconds > 0) state.counters["ratio_to_hash_cpu"] = cpuPerTick / hashCpuSeconds;
    if (hashSeconds > 0) state.counters["ratio_to_hash"] = cpuPerTick / hashSeconds;
    state.counters["goal_ratio"] = kGoalRatioToHashCpu;
}
BENCHMARK(BM_MonitorTickOfWatchedOwner)->Unit(benchmark::kMicrosecond);

// CPU of the process's other threads per second of wall time over three seconds, while this
// thread only sleeps.
double cpuPerSecondMeanwhile(benchmark::State& state) {
    double cpu = 0;
    for (auto _ : state) {
        const double cpuStart = otherThreadsCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        cpu += otherThreadsCpuSeconds() - cpuStart;
    }
    return cpu / (static_cast<double>(state.iterations()) * 3.0);
}

double timerfdCpuPerSecond = 0;
double bareTimerCpuPerSecond = 0;

// The machine's floor for anything that wakes once a second: one thread blocked on a timerfd,
// doing nothing else.
void BM_TimerfdThread(benchmark::State& state) {
    platform::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    platform::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
    const itimerspec second{{1, 0}, {1, 0}};
    if (!timer || !stop || ::timerfd_settime(timer.get(), 0, &second, nullptr) != 0)
        return state.SkipWithError("cannot arm a timerfd");
    std::thread waker([&] {
        pollfd fds[] = {{timer.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
        std::uint64_t expirations = 0;
        while (::poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN))
            if (::read(timer.get(), &expirations, sizeof expirations) < 0) break;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    timerfdCpuPerSecond = cpuPerSecondMeanwhile(state);
    const std::uint64_t one = 1;
    (void)!::write(stop.get(), &one, sizeof one);
    waker.join();
    state.counters["cpu_us_per_s"] = timerfdCpuPerSecond * 1e6;
    if (hashCpuSeconds > 0) {
        state.counters["ratio_to_hash_cpu"] = timerfdCpuPerSecond / hashCpuSeconds;
        state.counters["goal_budget_us_per_s"] = kGoalRatioToHashCpu * hashCpuSeconds * 1e6;
    }
}
BENCHMARK(BM_TimerfdThread)->Unit(benchmark::kMillisecond)->Iterations(1);

// The monitor's timer and queue with nothing to do on a tick.
void BM_BareSecondTimer(benchmark::State& state) {
    platform::dispatch::SerialQueue queue("bench.bare-timer");
    platform::dispatch::TimerSource timer(queue, std::chrono::seconds(1), std::chrono::seconds(1),
                                          [] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    bareTimerCpuPerSecond = cpuPerSecondMeanwhile(state);
    state.counters["cpu_us_per_s"] = bareTimerCpuPerSecond * 1e6;
    if (hashCpuSeconds > 0)
        state.counters["ratio_to_hash_cpu"] = bareTimerCpuPerSecond / hashCpuSeconds;
}
BENCHMARK(BM_BareSecondTimer)->Unit(benchmark::kMillisecond)->Iterations(1);

// The helper as the daemon runs it while it watches that owner: its monitor's timer ticking once
// a second, each tick the whole of it (wake-up, process, trust, owner probe).
void BM_HelperWatchingOwner(benchmark::State& state) {
    Setup& s = setup();
    Core core;
    if (!core.fd) return state.SkipWithError("cannot listen at the default port");
    platform::codesign::testing::TempDir dir;
    Helper helper(std::make_shared<NoPreferences>(), s.trust, {}, dir / "proxies.plist");
    helper.startMonitoring();
    const pid_t pid = s.child->pid();
    if (!enableAsOwner(state, helper, pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the first tick
    const double perSecond = cpuPerSecondMeanwhile(state);
    bool owned = false;
    helper.queue().sync([&] { owned = helper.session().ownerPID == pid; });
    if (!owned) return state.SkipWithError("the monitor lost a healthy owner");
    state.counters["cpu_us_per_s"] = perSecond * 1e6;
    if (hashCpuSeconds > 0) {
        state.counters["ratio_to_hash_cpu"] = perSecond / hashCpuSeconds;
        state.counters["goal_budget_us_per_s"] = kGoalRatioToHashCpu * hashCpuSeconds * 1e6;
    }
    state.counters["goal_ratio"] = kGoalRatioToHashCpu;
    if (bareTimerCpuPerSecond > 0)
        state.counters["ratio_to_bare_timer"] = perSecond / bareTimerCpuPerSecond;
    if (timerfdCpuPerSecond > 0)
        state.counters["ratio_to_timerfd_thread"] = perSecond / timerfdCpuPerSecond;
}
BENCHMARK(BM_HelperWatchingOwner)->Unit(benchmark::kMillisecond)->Iterations(1);

double connectProbeCpuSeconds = 0;

// The owner probe of a tick, against the connect probe it replaced (a loopback connection that
// the core must accept), both in CPU of the whole process per call.
template <bool owned>
void BM_OwnerProbe(benchmark::State& state) {
    Core core;
    if (!core.fd) return state.SkipWithError("cannot listen at the default port");
    // Accepts and closes what the connect probe opens, so its queue never fills.
    std::thread drain([fd = core.fd.get()] {
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            ::close(c);
        }
    });
    platform::proc::KernelLoopbackListeners kernel;  // kept, as the helper keeps it
    double misses = 0;  // a connect probe can outrun the accepting thread on a busy machine
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const bool ready =
            owned ? platform::proc::ownedLoopbackPortReady(kernel, LocalProxy::port, kUser)
                  : platform::proc::loopbackPortReady(LocalProxy::port);
        if (!ready) ++misses;
    }
    const double cpuPerProbe =
        (processCpuSeconds() - cpuStart) / static_cast<double>(state.iterations());
    state.counters["cpu_us_per_probe"] = cpuPerProbe * 1e6;
    state.counters["not_ready"] = misses;
    if (owned) {
        if (connectProbeCpuSeconds > 0)
            state.counters["ratio_to_connect_probe"] = cpuPerProbe / connectProbeCpuSeconds;
    } else {
        connectProbeCpuSeconds = cpuPerProbe;
    }
    ::shutdown(core.fd.get(), SHUT_RDWR);
    drain.join();
}
BENCHMARK(BM_OwnerProbe<false>)
    ->Name("BM_ConnectProbe")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);
BENCHMARK(BM_OwnerProbe<true>)->Name("BM_OwnedListenerProbe")->Unit(benchmark::kMicrosecond);

// Loopback of a network namespace of our own.
bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    platform::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    if (::ioctl(control.get(), SIOCGIFFLAGS, &loopback) != 0) return false;
    loopback.ifr_flags |= IFF_UP;
    return ::ioctl(control.get(), SIOCSIFFLAGS, &loopback) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::cerr << "marrowlink_bench: run as root (the client runs as another user)\n";
        return 1;
    }
    // Before any thread: the namespace belongs to the thread that enters it.
    if (!enterPrivateNetwork()) {
        std::cerr << "marrowlink_bench: cannot make a network namespace\n";
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
