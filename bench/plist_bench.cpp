// The XML property-list reader and writer against libplist's, on a store of 1000 services as the
// helper writes it. Both sides build a tree from the same bytes and write the same tree back.

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdlib>
#include <string>

#include "bench/store_fixture.h"
#include "platform/netprefs/plist.h"

namespace {

namespace plist = platform::plist;

// The store is built once, on the first call, and every benchmark here shares it by reference, so
// all four work on identical bytes and later calls cost only the check of the static.
const std::string& store() {
    static const std::string bytes = bench::storeBytes(1000);
    return bytes;
}

void BM_PlistXmlParse(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(plist::parse(store()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store().size()));
}
BENCHMARK(BM_PlistXmlParse)->Unit(benchmark::kMillisecond);

void BM_PlistXmlParseLibplist(benchmark::State& state) {
    for (auto _ : state) {
        plist_t root = nullptr;
        plist_from_xml(store().data(), static_cast<uint32_t>(store().size()), &root);
        benchmark::DoNotOptimize(root);
        // Freed inside the loop, so teardown is timed here just as the temporary tree of
        // plist::parse is in its benchmark, and no trees pile up across iterations.
        plist_free(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store().size()));
}
BENCHMARK(BM_PlistXmlParseLibplist)->Unit(benchmark::kMillisecond);

void BM_PlistXmlWrite(benchmark::State& state) {
    // Parsed ahead of the loop, so only the writing is timed.
    const plist::Value root = plist::parse(store());
    for (auto _ : state)
        benchmark::DoNotOptimize(plist::toXml(root));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store().size()));
}
BENCHMARK(BM_PlistXmlWrite)->Unit(benchmark::kMillisecond);

void BM_PlistXmlWriteLibplist(benchmark::State& state) {
    plist_t root = nullptr;
    plist_from_xml(store().data(), static_cast<uint32_t>(store().size()), &root);
    for (auto _ : state) {
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        benchmark::DoNotOptimize(xml);
        // libplist allocates a new buffer on each call and leaves it to the caller; releasing it
        // here matches the temporary result of plist::toXml, which also dies within its iteration.
        std::free(xml);
    }
    plist_free(root);
    // The rate counts the store's size, not `length`, so both writers are measured against the
    // same byte count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * store().size()));
}
BENCHMARK(BM_PlistXmlWriteLibplist)->Unit(benchmark::kMillisecond);

}  // namespace
