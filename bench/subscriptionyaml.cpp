// Reading a provider's YAML list of 10,000 nodes (about 5 MiB) with the subscription YAML reader,
// against parsing the same nodes written as JSON. Besides the ratio of the two times it prints the
// reader's peak of live heap bytes over the body's size.
#include "app/subscriptions/SubscriptionYAML.h"

#include "bench/BenchSupport.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Both counters are constant-initialized, so allocations made by static constructors before main
// already find them ready.
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

} // namespace

// Counts live heap bytes, a size word before each block.
void* operator new(std::size_t size) {
    // The header takes a whole max_align_t, not just the size word, so the address handed out
    // keeps the alignment malloc gave the block.
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (!block) throw std::bad_alloc();
    *block = size;
    // fetch_add returns the total before the addition, so size is added again: with 100 bytes
    // live, a request for 40 gives 140. The header itself is not counted.
    const std::size_t now = liveBytes.fetch_add(size) + size;
    // Raises the peak without a lock. A failed exchange reloads peak with the value another thread
    // stored, and the loop ends once that value is at least now.
    for (std::size_t peak = peakBytes.load(); now > peak && !peakBytes.compare_exchange_weak(peak, now);) {
    }
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}
void operator delete(void* pointer) noexcept {
    // Deleting null must do nothing, and there is no header in front of a null pointer to step
    // back to.
    if (!pointer) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
    // The size has to be read from the header before free gives the block back.
    liveBytes.fetch_sub(*block);
    std::free(block);
}
// The size passed in is not needed, since the header holds the one that was counted.
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace muvelo {
namespace {

struct Lists {
    std::string yaml;
    std::string json;
};

// Built on the first call. The benchmarks take their reference before their loops, so building the
// texts is neither timed nor counted in the heap peak.
const Lists& lists() {
    static const Lists made = [] {
        Lists out;
        out.yaml = "port: 7890\nallow-lan: false\nproxies:\n";
        nlohmann::json nodes = nlohmann::json::array();
        for (int i = 0; i < 10000; ++i) {
            const std::string n = std::to_string(i);
            // Each entry mixes quoted and plain scalars, a nested block map, a flow map and a
            // trailing comment line. The uuid ends in 10 + i % 90, which always has two digits (i
            // = 95 gives 15), so its last group keeps twelve.
            out.yaml += "  - name: \"Node " + n + " 香港 | x" + n + "\"\n"
                        "    type: vmess\n"
                        "    server: node-" + n + ".provider-example.net\n"
                        "    port: " + std::to_string(10000 + i) + "\n"
                        "    uuid: 0f8c1d2e-3a4b-5c6d-7e8f-90a1b2c3d4" + std::to_string(10 + i % 90) + "\n"
                        "    alterId: 0\n"
                        "    cipher: auto\n"
                        "    udp: true\n"
                        "    password: \"pw-" + n + "-5a1b2c3d4e5f60718293a4b5c6d7e8f9\"\n"
                        "    client-fingerprint: chrome\n"
                        "    tls: true\n"
                        "    skip-cert-verify: false\n"
                        "    servername: cdn-" + n + ".provider-example.net\n"
                        "    network: ws\n"
                        "    ws-opts:\n"
                        "      path: \"/ray/" + n + "?ed=2048\"\n"
                        "      headers: {Host: cdn-" + n + ".provider-example.net}\n"
                        "    # plan " + n + ": premium\n";
            // nlohmann::json turns a braced list into an object only if every element is a pair
            // starting with a string. Hence the doubled braces around Host: a single pair would
            // become an array of two strings.
            nodes.push_back({{"name", "Node " + n}, {"type", "vmess"}, {"server", "node-" + n + ".provider-example.net"},
                             {"port", 10000 + i}, {"uuid", "0f8c1d2e-3a4b-5c6d-7e8f-90a1b2c3d4e5"}, {"alterId", 0},
                             {"cipher", "auto"}, {"udp", true}, {"tls", true}, {"skip-cert-verify", false},
                             {"servername", "cdn-" + n + ".provider-example.net"}, {"network", "ws"},
                             {"ws-opts", {{"path", "/ray/" + n + "?ed=2048"}, {"headers", {{"Host", "cdn"}}}}}});
        }
        out.json = nlohmann::json{{"proxies", nodes}}.dump(2);
        return out;
    }();
    return made;
}

void ReadYAMLList(benchmark::State& state) {
    const std::string& body = lists().yaml;
    std::size_t items = 0;
    for (auto _ : state) {
        auto read = SubscriptionYAML::items(body);
        // A failed reading counts as zero items, which the check after the loop reports as an
        // error.
        items = read ? read->size() : 0;
        benchmark::DoNotOptimize(read);
    }
    if (items != 10000) state.SkipWithError("the list did not read");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
}
BENCHMARK(ReadYAMLList)->Unit(benchmark::kMillisecond);

void ParseJSONList(benchmark::State& state) {
    const std::string& body = lists().json;
    // The parsed tree is a temporary, so its destruction falls inside the timed loop, like that of
    // the reader's result.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(ParseJSONList)->Unit(benchmark::kMillisecond);

// The heap the reader holds at its peak, over the body's size.
void PeakHeapOverBody(benchmark::State& state) {
    const std::string& body = lists().yaml;
    double ratio = 0;
    for (auto _ : state) {
        const std::size_t before = liveBytes.load();
        // Starting the peak at the current live total leaves out the two texts and whatever else
        // is already held. The peak only rises from here, so the unsigned subtraction below cannot
        // wrap.
        peakBytes.store(before);
        auto read = SubscriptionYAML::items(body);
        benchmark::DoNotOptimize(read);
        // Taken while the result is still alive. With 12 MiB live before, a peak of 27 MiB and a
        // body of 5 MiB, the ratio is 3.
        ratio = static_cast<double>(peakBytes.load() - before) / static_cast<double>(body.size());
    }
    state.counters["peak/body"] = ratio;
}
BENCHMARK(PeakHeapOverBody)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    // PeakHeapOverBody has no pair here, because its result is the counter it sets and not its
    // time.
    muvelo::bench::RatioReporter reporter(muvelo::bench::RatioReporter::Ratios{{"ReadYAMLList", "ParseJSONList"}});
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
