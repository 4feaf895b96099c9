// Decoding a saved session of 2,000 nodes (about 1.1 MB of JSON), parse included, against parsing
// the same text alone. Both run in each iteration, interleaved; the goal is 1.3x.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "model/node.h"
#include "model/session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.3;
constexpr int kNodes = 2000;

std::string sessionText() {
    Session session{.gateway = "https://gateway.example.net",
                    .token = std::string(64, 't'),
                    .refreshToken = std::string(64, 'r'),
                    .userID = "user-1",
                    .name = "someone@example.net",
                    .period = "2027-01-31 23:59:59"};
    session.nodes.reserve(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        const std::string n = std::to_string(i);
        // The zeros pad the index to the 12 digits of a UUID's last group: 7 becomes 000000000007.
        // The index must not exceed 12 digits, or the unsigned subtraction wraps.
        Node node({.id = "9b2f6c1e-0000-4000-8000-" + std::string(12 - n.size(), '0') + n,
                   .name = "香港 " + n + " · Premium relay",
                   .host = "node-" + n + ".relay.example.net",
                   .port = 443,
                   .password = "a-long-password-of-node-" + n,
                   .sni = "cdn-" + n + ".example.com",
                   .kind = NodeProtocol::vless,
                   .countryCode = "HK"});
        // Ones fill the last four places: 7 gives 1117, 1999 gets none. The modulo keeps the
        // subtraction from going below zero for longer indexes.
        node.uuid = "0f3a1b2c-3d4e-4f50-8a6b-7c8d9e0f" + std::string(4 - n.size() % 5, '1') + n;
        node.transport = "ws";
        node.path = "/ws/relay/" + n;
        node.transportHost = "edge-" + n + ".example.com";
        node.flow = "xtls-rprx-vision";
        node.realityPublicKey = "k" + std::string(42, 'Q') + n;
        node.realityShortID = "6ba85179e30d4fc2";
        node.alpn = "h2,http/1.1";
        node.sortOrder = i;
        session.nodes.push_back(std::move(node));
    }
    return session.encode().dump();
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Each iteration times a bare parse, then a parse plus decode of the same text. Both sums grow
// together, so a slow spell of the machine weighs on both.
void BM_SessionDecode(benchmark::State& state) {
    const std::string text = sessionText();
    double ours = 0, floor = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // The temporary document is destroyed before the next clock reading, so its teardown
        // counts here as it does in the decode half.
        benchmark::DoNotOptimize(nlohmann::json::parse(text));
        auto middle = Clock::now();
        // The session outlives the `end` reading, so its own destruction stays out of the figure.
        Session session = Session::decode(nlohmann::json::parse(text));
        benchmark::DoNotOptimize(session);
        auto end = Clock::now();
        floor += seconds(middle - start);
        ours += seconds(end - middle);
        // Only the decode half becomes the reported time, as UseManualTime requires it to be set
        // by hand; the bare parse shows up in the counters alone.
        state.SetIterationTime(seconds(end - middle));
    }
    state.counters["ours_ms"] = ours / static_cast<double>(state.iterations()) * 1e3;
    state.counters["parse_ms"] = floor / static_cast<double>(state.iterations()) * 1e3;
    // The iteration count cancels out: sums of 1.2 s and 1.0 s give 1.2, within the goal, which is
    // reported beside it but not enforced.
    state.counters["ratio"] = ours / floor;
    state.counters["goal"] = kGoal;
    state.counters["text_KiB"] = static_cast<double>(text.size()) / 1024;
}
BENCHMARK(BM_SessionDecode)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
