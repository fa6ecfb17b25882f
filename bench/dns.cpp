// Local DNS answers and fake-address look-ups. A local answer is the whole on-device path for an
// app's A query: read the question, decide its route (always-real list, proxy server names, local
// scope, eligibility), hand out the name's fake address and write the response. Its reference is a
// bare read of the same question plus a copy of the query bytes; the look-up's reference is one hash
// lookup of the address. The ratios and the local answers per second are printed at the end
// (the goal is at least 200,000 local answers per second on one core).
#include "extension/dns/AlwaysRealIPDomains.h"
#include "extension/dns/DNSQueryRoutePolicy.h"

#include "bench/BenchSupport.h"

#include <iostream>
#include <unordered_map>

namespace muvelo {
namespace {

constexpr int benchNameCount = 1000;

Bytes benchQuery(int n) {
    std::string label = "host" + std::to_string(n);
    Bytes q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    for (std::string_view part : {"cdn", "example", "com"}) {
        q.push_back(static_cast<std::uint8_t>(part.size()));
        q.insert(q.end(), part.begin(), part.end());
    }
    const std::uint8_t tail[] = {0x00, 0x00, 0x01, 0x00, 0x01};
    q.insert(q.end(), std::begin(tail), std::end(tail));
    return q;
}

const std::vector<Bytes>& benchQueries() {
    static const auto* queries = [] {
        auto* list = new std::vector<Bytes>();
        for (int i = 0; i < benchNameCount; ++i) list->push_back(benchQuery(i));
        return list;
    }();
    return *queries;
}

void Reference_ParseAndCopy(benchmark::State& state) {
    const auto& queries = benchQueries();
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& query = queries[next];
        auto question = DNSQueryResponder::question(query);
        Bytes copy(query.begin(), query.end());
        benchmark::DoNotOptimize(question);
        benchmark::DoNotOptimize(copy);
        next = (next + 1) % queries.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Reference_ParseAndCopy);

void LocalAnswers(benchmark::State& state) {
    const auto& queries = benchQueries();
    FakeIPAllocator allocator;
    auto alwaysReal = AlwaysRealIPDomains::compile("bank.example.org, *.corp.example.net, pay.example.com");
    std::set<std::string> holders{"org.bench.app"};
    std::set<std::string> measurements{"probe.example.net"};
    std::set<std::string> proxyNames{"proxy1.example.org", "proxy2.example.org"};
    DNSQueryRoutePolicy::Inputs in;
    in.resolverHost = "192.0.2.53";
    in.virtualDNSIP = "198.18.0.1";
    in.alwaysReal = &*alwaysReal;
    in.asker = "org.bench.app";
    in.holderKeys = &holders;
    in.ownMeasurementNames = &measurements;
    in.proxyServerNames = &proxyNames;
    in.allocator = &allocator;
    in.now = Date::now();
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& query = queries[next];
        auto route = DNSQueryRoutePolicy::route(DNSQueryResponder::question(query), query, in);
        benchmark::DoNotOptimize(route);
        next = (next + 1) % queries.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LocalAnswers);

std::vector<std::uint32_t> benchMappedAddresses(FakeIPAllocator& allocator) {
    std::vector<std::uint32_t> addresses;
    for (int i = 0; i < benchNameCount; ++i)
        addresses.push_back(allocator.allocate("host" + std::to_string(i) + ".example", {}, std::nullopt, Date::now())
                                ->hostOrder());
    return addresses;
}

void Reference_HashLookup(benchmark::State& state) {
    FakeIPAllocator allocator;
    auto addresses = benchMappedAddresses(allocator);
    std::unordered_map<std::uint32_t, std::string> map;
    for (std::size_t i = 0; i < addresses.size(); ++i) map.emplace(addresses[i], "host" + std::to_string(i));
    std::size_t next = 0;
    for (auto _ : state) {
        auto it = map.find(addresses[next]);
        std::string name = it->second;
        benchmark::DoNotOptimize(name);
        next = (next + 1) % addresses.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Reference_HashLookup);

void FakeAddressLookups(benchmark::State& state) {
    FakeIPAllocator allocator;
    auto addresses = benchMappedAddresses(allocator);
    Date now = Date::now();
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(allocator.domainForIP(addresses[next], now));
        next = (next + 1) % addresses.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FakeAddressLookups);

} // namespace
} // namespace muvelo

int main(int argc, char** argv) {
    muvelo::bench::RatioReporter reporter(
        {{"LocalAnswers", "Reference_ParseAndCopy"}, {"FakeAddressLookups", "Reference_HashLookup"}},
        [](const muvelo::bench::RatioReporter::Nanoseconds& runs) {
            if (auto it = runs.find("LocalAnswers"); it != runs.end() && it->second > 0)
                std::cout << "Local DNS answers per second on one core: " << static_cast<long long>(1e9 / it->second)
                          << " (goal: 200000)\n";
        });
    return muvelo::bench::runBenchmarks(argc, argv, &reporter);
}
