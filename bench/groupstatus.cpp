// The policy group status store taking a statistics reply of 1,000 members (20 groups of 50), each
// reply moving every group to another member, against a plain copy and comparison of the same map
// (what any mirror of the reply must do), measured in the same run. Goal: at most 2 ms a reply.
#include "BenchSupport.h"

#include "app/groups/ProxyGroupStatusStore.h"

#include <string>
#include <vector>

namespace {

using namespace muvelo;

constexpr int groupCount = 20;
constexpr int membersPerGroup = 50;

// Two replies that differ in every group's member in use; every member has a result.
std::vector<ProxyGroupStatusStore::Reported> replies() {
    std::vector<ProxyGroupStatusStore::Reported> made(2);
    std::vector<std::string> groups, members;
    for (int g = 0; g < groupCount; ++g) groups.push_back(UUID::random().uuidString());
    for (int m = 0; m < groupCount * membersPerGroup; ++m) members.push_back(UUID::random().uuidString());
    for (int which = 0; which < 2; ++which) {
        for (int g = 0; g < groupCount; ++g) {
            ProxyGroupStatus status;
            for (int m = 0; m < membersPerGroup; ++m) {
                ProxyGroupTestResult result;
                if (m % 7 != 0) result.milliseconds = 20 + m;
                status.results.emplace(members[static_cast<std::size_t>(g * membersPerGroup + m)], result);
            }
            status.current = members[static_cast<std::size_t>(g * membersPerGroup + which)];
            made[static_cast<std::size_t>(which)].emplace(groups[static_cast<std::size_t>(g)], std::move(status));
        }
    }
    return made;
}

// Told of every switch, as the app's announcer is asked.
struct CountingAnnouncer final : ProxyGroupStatusStore::Announcer {
    long long asked = 0;
    bool shouldAnnounce(const ProxyGroupStatusStore::Move&) override {
        ++asked;
        return false;
    }
    void announce(const ProxyGroupStatusStore::Move&) override {}
};

void BM_StatusStoreReply(benchmark::State& state) {
    const auto made = replies();
    ProxyGroupStatusStore store;
    CountingAnnouncer announcer;
    store.setAnnouncer(&announcer);
    std::size_t next = 0;
    for (auto _ : state) {
        store.receive(made[next]);
        next = 1 - next;
    }
    benchmark::DoNotOptimize(announcer.asked);
}

void BM_PlainMapCopyAndCompare(benchmark::State& state) {
    const auto made = replies();
    ProxyGroupStatusStore::Reported kept;
    std::size_t next = 0;
    for (auto _ : state) {
        ProxyGroupStatusStore::Reported copy = made[next];
        if (!(copy == kept)) kept = std::move(copy);
        next = 1 - next;
        benchmark::DoNotOptimize(kept);
    }
}

BENCHMARK(BM_StatusStoreReply)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_PlainMapCopyAndCompare)->Unit(benchmark::kMicrosecond)->Repetitions(5);

} // namespace

int main(int argc, char** argv) {
    bench::RatioReporter reporter(bench::Ratios{{"BM_StatusStoreReply", "BM_PlainMapCopyAndCompare"}});
    return bench::runBenchmarks(argc, argv, &reporter);
}
