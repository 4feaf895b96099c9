// The daemon's resident memory against its goal: the real daemon started idle, after its first
// client, and after an enable and restore, each in a sandbox of its own (daemon_memory.sh). There
// is no reference to run beside it; the figures are the kernel's VmRSS and its anonymous part.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/process/child_process.h"

namespace {

constexpr double kGoalMiB = 8.0;

void BM_DaemonResidentMemory(benchmark::State& state) {
    platform::codesign::testing::TempDir dir;
    const std::filesystem::path out = dir / "memory";
    for (auto _ : state) {
        auto child = platform::process::ChildProcess::spawnQuiet(
            MARROWLINK_SOURCE_DIR "/bench/daemon_memory.sh", {MARROWLINK_BUILD_DIR, out.string()});
        if (!child.wait().succeeded()) state.SkipWithError("the daemon's sandbox failed (root?)");
    }
    std::ifstream figures(out);
    std::string stage;
    double rssKiB = 0, anonKiB = 0;
    while (figures >> stage >> rssKiB >> anonKiB) {
        state.counters[stage + "_MiB"] = rssKiB / 1024;
        state.counters[stage + "_anon_MiB"] = anonKiB / 1024;
    }
    state.counters["goal_MiB"] = kGoalMiB;
}
BENCHMARK(BM_DaemonResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
