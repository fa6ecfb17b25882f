// Detecting and reading a 10,000-entry JSON proxy list and a 10,000-link Base64 body, each with the
// import after it, against parsing the same JSON alone. Besides the ratios it prints each reading's
// peak of live heap bytes over the body's size.
#include "app/subscriptions/SubscriptionImport.h"

#include "bench/BenchSupport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> formatLiveBytes{0};
std::atomic<std::size_t> formatPeakBytes{0};

} // namespace

// Counts live heap bytes, a size word before each block.
void* operator new(std::size_t size) {
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (!block) throw std::bad_alloc();
    *block = size;
    const std::size_t now = formatLiveBytes.fetch_add(size) + size;
    for (std::size_t peak = formatPeakBytes.load(); now > peak && !formatPeakBytes.compare_exchange_weak(peak, now);) {
    }
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
    formatLiveBytes.fetch_sub(*block);
    std::free(block);
}
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace muvelo {
namespace {

struct Bodies {
    Bytes json;
    Bytes base64Links;
};

const Bodies& bodies() {
    static const Bodies made = [] {
        nlohmann::json nodes = nlohmann::json::array();
        std::string links;
        for (int i = 0; i < 10000; ++i) {
            const std::string n = std::to_string(i);
            nodes.push_back({{"name", "Node " + n + " 香港"}, {"type", "trojan"}, {"server", "node-" + n + ".provider-example.net"},
                             {"port", 10000 + i}, {"password", "pw-" + n + "-5a1b2c3d4e5f60718293a4b5c6d7e8f9"}, {"udp", true},
                             {"sni", "cdn-" + n + ".provider-example.net"}, {"skip-cert-verify", false}});
            links += "vless://0f8c1d2e-3a4b-5c6d-7e8f-90a1b2c3d4e5@node-" + n + ".provider-example.net:" + std::to_string(10000 + i) +
                     "?encryption=none&security=tls&sni=cdn-" + n + ".provider-example.net&type=ws&path=%2Fray#Node%20" + n + "\n";
        }
        Bodies out;
        const std::string json = nlohmann::json{{"proxies", nodes}}.dump(2);
        out.json.assign(json.begin(), json.end());
        const std::string encoded = base64Encoded(Bytes(links.begin(), links.end()));
        out.base64Links.assign(encoded.begin(), encoded.end());
        return out;
    }();
    return made;
}

// As a subscription's update reads a body: each entry checked into its node as it is read.
std::size_t readBody(const Bytes& body) {
    auto read = SubscriptionImport::importBody(body, std::nullopt, std::nullopt);
    auto* result = std::get_if<SubscriptionImportResult>(&read);
    if (!result) return 0;
    benchmark::DoNotOptimize(*result);
    return result->nodes.size() + result->skipped.size();
}

void ReadJSONList(benchmark::State& state) {
    std::size_t entries = 0;
    for (auto _ : state) entries = readBody(bodies().json);
    if (entries != 10000) state.SkipWithError("the list did not read");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bodies().json.size()));
}
BENCHMARK(ReadJSONList)->Unit(benchmark::kMillisecond);

void ReadBase64Links(benchmark::State& state) {
    std::size_t entries = 0;
    for (auto _ : state) entries = readBody(bodies().base64Links);
    if (entries != 10000) state.SkipWithError("the links did not read");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bodies().base64Links.size()));
}
BENCHMARK(ReadBase64Links)->Unit(benchmark::kMillisecond);

void ParseJSONAlone(benchmark::State& state) {
    const Bytes& body = bodies().json;
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body.begin(), body.end()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(ParseJSONAlone)->Unit(benchmark::kMillisecond);

// The heap a reading holds at its peak, over the body's size.
void PeakHeapOverBody(benchmark::State& state) {
    const Bytes& body = state.range(0) == 0 ? bodies().json : bodies().base64Links;
    double ratio = 0;
    for (auto _ : state) {
        const std::size_t before = formatLiveBytes.load();
        formatPeakBytes.store(before);
        readBody(body);
        ratio = static_cast<double>(formatPeakBytes.load() - before) / static_cast<double>(body.size());
    }
    state.counters["peak/body"] = ratio;
    // What one entry costs before any of its text: a candidate holds a whole proxy draft, but only one
    // is alive at a time; every kept node stays.
    state.counters["entryBytes"] = static_cast<double>(sizeof(SubscriptionEntry));
    state.counters["nodeBytes"] = static_cast<double>(sizeof(SubscriptionNode));
    state.counters["MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
}
BENCHMARK(PeakHeapOverBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter(
        muvelo::bench::RatioReporter::Ratios{{"ReadJSONList", "ParseJSONAlone"}, {"ReadBase64Links", "ParseJSONAlone"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
