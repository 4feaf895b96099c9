// A ping on an open connection through the real listener and the real helper, trust decision
// included, beside a bare Unix-socket echo of the same line served in the same process.
//
// The client is a separate process: a signed copy of this very executable, run as another user
// and started with a flag that makes it a client before main() is reached. The decision each
// ping makes is the real one (`ClientTrust` with the real code signing through /proc against a
// requirement file owned by root); only the console user is fixed, since a sandbox has no seat.
// The monitor is not started. A second helper whose decision compares the user ID alone shows
// what the listener and the operations queue cost on their own. The client times each round trip
// itself, between sending the line and reading the whole reply, and hands the time to this process
// over a control socket, so the control traffic is never inside a measured round trip. Run as root.
//
// System calls per round trip: run one benchmark under `strace -f -c` with
// --benchmark_repetitions=1 and =2; the difference is exactly the fixed iterations of one
// repetition, client and control traffic included, which are the same for echo and ping.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/codesign/requirement.h"
#include "platform/codesign/signing/signer.h"
#include "platform/codesign/testing/signing_fixtures.h"
#include "platform/fs/fd.h"
#include "platform/fs/files.h"
#include "platform/ipc/service.h"
#include "platform/ipc/socket_address.h"
#include "proxy/proxy_preferences.h"
#include "service/client_trust.h"
#include "service/helper.h"

namespace {

namespace cs = platform::codesign;
using platform::UniqueFd;

constexpr uid_t kClientUser = 1501;
constexpr const char* kClientFlag = "--marrowlink-ping-client";
constexpr std::uint64_t kFailed = std::numeric_limits<std::uint64_t>::max();
constexpr int kRoundTrips = 10000;  // fixed, so that system calls per round trip can be counted

// Constants only: the client runs before this file's dynamic initialisation.
constexpr std::string_view kLine =
    R"({"interface":"MarrowlinkProxyHelperProtocol","selector":"request:withReply:",)"
    R"("command":"ping"})"
    "\n";
constexpr std::string_view kPingReply = "{\"reply\":null}\n";

UniqueFd connectTo(const std::filesystem::path& path) {
    const sockaddr_un address = platform::ipc::socketAddress(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return fd;
}

UniqueFd listenAt(const std::filesystem::path& path) {
    const sockaddr_un address = platform::ipc::socketAddress(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 4) != 0)
        throw std::system_error(errno, std::generic_category(), "listen " + path.string());
    return fd;
}

UniqueFd acceptWithin(int listening, int milliseconds) {
    pollfd p{listening, POLLIN, 0};
    if (::poll(&p, 1, milliseconds) != 1) throw std::runtime_error("the ping client never came");
    return UniqueFd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
}

bool readFull(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line out, one line back; true when the line back is `expected`.
bool roundTrip(int fd, std::string_view expected) {
    if (::send(fd, kLine.data(), kLine.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kLine.size()))
        return false;
    char buffer[512];
    std::size_t have = 0;
    while (have == 0 || buffer[have - 1] != '\n') {
        const ssize_t n = ::recv(fd, buffer + have, sizeof buffer - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
        if (have == sizeof buffer) return false;
    }
    return std::string_view(buffer, have) == expected;
}

std::uint64_t nanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// The client process: for each control byte ('p' for the helper, 'u' for the helper that trusts
// by user ID alone, 'e' for the echo) one timed round trip on that connection, answered with its
// nanoseconds (kFailed when it went wrong).
int runClient(const char* control, const char* helper, const char* uidOnly, const char* echo) {
    UniqueFd controlFd = connectTo(control);
    UniqueFd helperFd = connectTo(helper);
    UniqueFd uidOnlyFd = connectTo(uidOnly);
    UniqueFd echoFd = connectTo(echo);
    if (!controlFd || !helperFd || !uidOnlyFd || !echoFd) return 1;
    char kind = 0;
    while (readFull(controlFd.get(), &kind, 1)) {
        const bool ping = kind != 'e';
        const int fd = kind == 'p' ? helperFd.get() : kind == 'u' ? uidOnlyFd.get() : echoFd.get();
        const std::uint64_t start = nanoseconds();
        const bool ok = roundTrip(fd, ping ? kPingReply : kLine);
        std::uint64_t elapsed = ok ? nanoseconds() - start : kFailed;
        if (::write(controlFd.get(), &elapsed, sizeof elapsed) != sizeof elapsed) return 1;
    }
    return 0;
}

// Started with the client flag, this executable is the client and never reaches main().
[[gnu::constructor]] void pingClientEntry(int argc, char** argv, char**) {
    if (argc == 6 && std::strcmp(argv[1], kClientFlag) == 0)
        ::_exit(runClient(argv[2], argv[3], argv[4], argv[5]));
}

class FixedConsoleUser final : public platform::ConsoleUser {
  public:
    uid_t uid() const override { return kClientUser; }
};

// A blocking echo of whatever arrives, on one connection: the least a server can do per line.
class EchoServer {
  public:
    explicit EchoServer(const std::filesystem::path& path) : listening_(listenAt(path)) {
        thread_ = std::thread([this] {
            pollfd p{listening_.get(), POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) return;
            UniqueFd fd(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
                if (::send(fd.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        });
    }
    ~EchoServer() { thread_.join(); }  // the client has gone by then

  private:
    UniqueFd listening_;
    std::thread thread_;
};

struct Setup {
    Setup() {
        platform::fs::writeNewFile(client, platform::fs::readFile("/proc/self/exe"), 0755);
        cs::SigningInfo info =
            cs::sign(client, cs::testing::newEd25519KeyPem(), "com.marrowlink.mac");
        platform::fs::writeNewFile(requirement, cs::Requirement::designated(info).text() + "\n",
                                   0644);
        // Past the change time's clock tick, so the verification can be remembered.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        helper = std::make_unique<Helper>(
            std::make_shared<ProxyPreferences>(dir / "state"),
            ClientTrust(std::make_shared<FixedConsoleUser>(), requirement),
            [](std::int64_t, uid_t) { return false; }, dir / "proxies.plist");
        listener = std::make_unique<platform::ipc::Listener>(dir / "helper.sock", *helper);
        listener->resume();
        // The same again with a decision that only compares the user ID: what the listener and
        // the operations queue cost without the files the real decision reads.
        uidOnlyHelper = std::make_unique<Helper>(
            std::make_shared<ProxyPreferences>(dir / "state"),
            [](pid_t, uid_t uid) { return uid == kClientUser; },
            [](std::int64_t, uid_t) { return false; }, dir / "proxies.plist");
        uidOnlyListener =
            std::make_unique<platform::ipc::Listener>(dir / "uid-only.sock", *uidOnlyHelper);
        uidOnlyListener->resume();
        echo.emplace(dir / "echo.sock");

        UniqueFd controlListening = listenAt(dir / "control.sock");
        child.emplace(client,
                      std::vector<std::string>{kClientFlag, (dir / "control.sock").string(),
                                               (dir / "helper.sock").string(),
                                               (dir / "uid-only.sock").string(),
                                               (dir / "echo.sock").string()},
                      kClientUser, kClientUser);
        control = acceptWithin(controlListening.get(), 30000);
        // The first decision verifies the whole copy; later ones may reuse it.
        trusted = ask('p') != kFailed && ask('u') != kFailed;
    }

    ~Setup() {
        child.reset();
        echo.reset();  // its connection ended with the client
    }

    // One round trip by the client; kFailed when it went wrong.
    std::uint64_t ask(char kind) {
        std::uint64_t elapsed = kFailed;
        if (::write(control.get(), &kind, 1) != 1 ||
            !readFull(control.get(), &elapsed, sizeof elapsed))
            return kFailed;
        return elapsed;
    }

    cs::testing::TempDir dir;
    std::filesystem::path client = dir / "Marrowlink";
    std::filesystem::path requirement = dir / "helper-client.requirement";
    std::unique_ptr<Helper> helper;
    std::unique_ptr<platform::ipc::Listener> listener;
    std::unique_ptr<Helper> uidOnlyHelper;
    std::unique_ptr<platform::ipc::Listener> uidOnlyListener;
    std::optional<EchoServer> echo;
    std::optional<cs::testing::ChildProcess> child;
    UniqueFd control;
    bool trusted = false;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

double mean(const std::vector<double>& samples) {
    double sum = 0;
    for (double s : samples)
        sum += s;
    return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                     samples.end());
    return samples[at];
}

// Round trips of one kind, each timed by the client.
void roundTrips(benchmark::State& state, char kind) {
    if (!setup().trusted) return state.SkipWithError("the client is not trusted");
    std::vector<double> micros;
    micros.reserve(kRoundTrips);
    for (auto _ : state) {
        const std::uint64_t elapsed = setup().ask(kind);
        if (elapsed == kFailed) return state.SkipWithError("a round trip failed");
        state.SetIterationTime(static_cast<double>(elapsed) * 1e-9);
        micros.push_back(static_cast<double>(elapsed) * 1e-3);
    }
    state.counters["p50_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
}

void BM_EchoRoundTrip(benchmark::State& state) {
    roundTrips(state, 'e');
}
BENCHMARK(BM_EchoRoundTrip)
    ->UseManualTime()
    ->Iterations(kRoundTrips)
    ->Unit(benchmark::kMicrosecond);

void BM_HelperPingRoundTrip(benchmark::State& state) {
    roundTrips(state, 'p');
}
BENCHMARK(BM_HelperPingRoundTrip)
    ->UseManualTime()
    ->Iterations(kRoundTrips)
    ->Unit(benchmark::kMicrosecond);

// Echo and ping interleaved, in alternating order, so that both see the same machine; the time
// shown is the ping's. `kind` 'p' makes the real trust decision, 'u' compares the user ID only.
void BM_HelperPingAgainstEcho(benchmark::State& state, char kind) {
    if (!setup().trusted) return state.SkipWithError("the client is not trusted");
    std::vector<double> ping, echo;
    ping.reserve(kRoundTrips);
    echo.reserve(kRoundTrips);
    bool echoFirst = true;
    for (auto _ : state) {
        std::uint64_t e = 0, p = 0;
        if (echoFirst) {
            e = setup().ask('e');
            p = setup().ask(kind);
        } else {
            p = setup().ask(kind);
            e = setup().ask('e');
        }
        echoFirst = !echoFirst;
        if (e == kFailed || p == kFailed) return state.SkipWithError("a round trip failed");
        state.SetIterationTime(static_cast<double>(p) * 1e-9);
        ping.push_back(static_cast<double>(p) * 1e-3);
        echo.push_back(static_cast<double>(e) * 1e-3);
    }
    state.counters["ping_p50_us"] = percentile(ping, 0.5);
    state.counters["echo_p50_us"] = percentile(echo, 0.5);
    state.counters["ping_p99_us"] = percentile(ping, 0.99);
    state.counters["echo_p99_us"] = percentile(echo, 0.99);
    state.counters["ping_mean_us"] = mean(ping);
    state.counters["echo_mean_us"] = mean(echo);
    // Medians: on a busy machine a few descheduled round trips decide the means.
    state.counters["ratio"] = percentile(ping, 0.5) / std::max(percentile(echo, 0.5), 1e-9);
    state.counters["ratio_of_means"] = mean(ping) / std::max(mean(echo), 1e-9);
    state.counters["goal_ratio"] = 2;
    state.SetLabel("ping / echo (medians), goal <= 2x");
}
BENCHMARK_CAPTURE(BM_HelperPingAgainstEcho, real_trust, 'p')
    ->UseManualTime()
    ->Iterations(kRoundTrips)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HelperPingAgainstEcho, uid_only_trust, 'u')
    ->UseManualTime()
    ->Iterations(kRoundTrips)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
