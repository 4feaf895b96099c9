// Enable and restore through the helper's own store handling against its floor: two durable
// atomic writes of the same store bytes in the same directory. The store and the journal live on
// the real disk (/var/tmp, not a tmpfs), the running state on a tmpfs as /run is. Each iteration
// runs both, interleaved, so the ratio holds on a noisy machine; the goal is 3x at every size.
// After the largest size, the resident memory is compared with its size before that run.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/store_fixture.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/fs/files.h"
#include "platform/netprefs/network_preferences.h"
#include "platform/netprefs/plist.h"
#include "proxy/proxy_preferences.h"

namespace {

namespace fs = platform::fs;
namespace plist = platform::plist;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 3.0;

class Root final : public EffectiveUser {
  public:
    uid_t id() const override { return 0; }
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_StoreEnableRestore(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    platform::codesign::testing::TempDir disk("/var/tmp"), tmpfs("/dev/shm");
    platform::netprefs::StorePaths paths{disk.path() / "network-services.plist",
                                         disk.path() / "network-services.lock",
                                         tmpfs.path() / "proxies.plist"};
    const std::string bytes = bench::storeBytes(count);
    fs::writeFileAtomic(paths.store, bytes, 0644);
    const auto reference = disk.path() / "reference.plist";

    ProxyPreferences preferences(
        disk.path() / "state", std::make_shared<platform::netprefs::FileNetworkPreferences>(paths),
        std::make_shared<Root>());
    preferences.enable(8303,
                       1500);  // first-use work (directories, running state) out of the figures
    preferences.restore();
    ::malloc_trim(0);
    const long idleKiB = residentKiB();

    double ours = 0, floor = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        fs::writeFileAtomic(reference, bytes, 0644);
        fs::writeFileAtomic(reference, bytes, 0644);
        auto middle = Clock::now();
        preferences.enable(8303, 1500);
        preferences.restore();
        auto end = Clock::now();
        floor += seconds(middle - start);
        ours += seconds(end - middle);
        state.SetIterationTime(seconds(end - middle));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1e3;
    state.counters["two_writes_ms"] = floor / n * 1e3;
    state.counters["ratio"] = ours / floor;
    state.counters["goal"] = kGoal;
    state.counters["store_KiB"] = static_cast<double>(bytes.size()) / 1024;
    state.counters["rss_idle_MiB"] = static_cast<double>(idleKiB) / 1024;
    state.counters["rss_after_MiB"] = static_cast<double>(residentKiB()) / 1024;
}
BENCHMARK(BM_StoreEnableRestore)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
