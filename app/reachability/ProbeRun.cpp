#include "app/reachability/ProbeRun.h"

#include "platform/runtime/TaskGroup.h"

#include <algorithm>
#include <utility>

namespace muvelo::reachability {

namespace rt = platform::runtime;

namespace {
using Indexed = std::pair<std::size_t, ProxyProbeResult>;

asio::awaitable<Indexed> probeOne(std::shared_ptr<const ProxyProbing> prober, ProxyProbeTarget target,
                                  std::size_t index, std::string dnsHost, uint16_t dnsPort) {
    ProxyProbeResult result = co_await prober->probe(std::move(target), std::move(dnsHost), dnsPort);
    co_return Indexed{index, std::move(result)};
}

asio::awaitable<std::vector<Indexed>> gather(rt::TaskGroup<Indexed>& group) {
    std::vector<Indexed> done;
    for (;;) {
        std::optional<Indexed> next = co_await group.next();
        if (!next) break;
        done.push_back(std::move(*next));
    }
    co_return done;
}
} // namespace

asio::awaitable<std::vector<ProxyProbeResult>> probeAll(std::vector<ProxyProbeTarget> targets,
                                                        std::shared_ptr<const ProxyProbing> prober,
                                                        std::string dnsHost, uint16_t dnsPort) {
    if (targets.empty()) co_return std::vector<ProxyProbeResult>{};
    auto body = [&](rt::TaskGroup<Indexed>& group) -> asio::awaitable<std::vector<Indexed>> {
        for (std::size_t i = 0; i < targets.size(); ++i)
            group.add([prober, target = targets[i], i, dnsHost, dnsPort] {
                return probeOne(prober, target, i, dnsHost, dnsPort);
            });
        return gather(group);
    };
    std::vector<Indexed> done = co_await rt::withThrowingTaskGroup<Indexed>(body);
    std::sort(done.begin(), done.end(), [](const Indexed& a, const Indexed& b) { return a.first < b.first; });
    std::vector<ProxyProbeResult> results;
    results.reserve(done.size());
    for (auto& entry : done) results.push_back(std::move(entry.second));
    co_return results;
}

} // namespace muvelo::reachability
