// One full trust decision of an unchanged, already-checked client process against hashing that
// client's executable once. The client is a 100 MB signed executable: a small program padded
// past its ELF end, then signed. Run as root: the client runs as another user and the
// requirement file must belong to root.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "platform/codesign/digest.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signer.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/fs/fd.h"
#include "platform/fs/files.h"
#include "service/client_trust.h"

namespace {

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

double hashSeconds = 0;  // mean of the baseline, for the ratio

void BM_HashClientExecutable(benchmark::State& state) {
    platform::UniqueFd fd(::open(setup().client.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return state.SkipWithError("cannot open the client");
    auto start = Clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(cs::sha256(fd.get(), st.st_size));
    hashSeconds = std::chrono::duration<double>(Clock::now() - start).count() /
                  static_cast<double>(state.iterations());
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

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::cerr << "marrowlink_bench: run as root (the client runs as another user)\n";
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
