// An idle helper (no owner, no restore owed), with its listener and monitor as the daemon runs
// them: wake-ups of its threads and their CPU per second. The goal is none of either.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/process_cpu.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/ipc/service.h"
#include "service/helper.h"

namespace {

using bench::otherThreadsCpuSeconds;

class NothingOwed final : public ProxyPreferencesAccess {
  public:
    bool needsRecovery() const override { return false; }
    Services enable(std::int64_t, uid_t) override { return {}; }
    Services restore() override { return {}; }
};

// Context switches of every thread of this process but the calling one: each is a wake-up.
long long switchesOfOtherThreads() {
    const std::string self = std::to_string(::gettid());
    long long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == self) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
    }
    return total;
}

void BM_IdleHelper(benchmark::State& state) {
    platform::codesign::testing::TempDir dir;
    Helper helper(
        std::make_shared<NothingOwed>(), [](pid_t, uid_t) { return false; }, {},
        dir / "proxies.plist");
    platform::ipc::Listener listener(dir / "helper.sock", helper);
    helper.startMonitoring();
    listener.resume();
    helper.queue().sync([] {});  // the start-up recovery has run
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto window = std::chrono::seconds(3);
    double wakeups = 0, cpu = 0;
    for (auto _ : state) {
        const long long switches = switchesOfOtherThreads();
        const double cpuStart = otherThreadsCpuSeconds();
        std::this_thread::sleep_for(window);
        cpu += otherThreadsCpuSeconds() - cpuStart;
        wakeups += static_cast<double>(switchesOfOtherThreads() - switches);
    }
    const double seconds = static_cast<double>(state.iterations()) * 3.0;
    state.counters["wakeups_per_s"] = wakeups / seconds;
    state.counters["cpu_us_per_s"] = cpu / seconds * 1e6;
    state.counters["goal"] = 0;
}
BENCHMARK(BM_IdleHelper)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
