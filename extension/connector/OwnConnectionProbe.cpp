#include "extension/connector/OwnConnectionProbe.h"

#include "platform/net/Connection.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/TaskGroup.h"
#include "shared/runtime/ConnectionReadiness.h"

#include <algorithm>
#include <utility>

namespace muvelo {

namespace net = platform::net;
namespace rt = platform::runtime;

asio::awaitable<bool> NWConnectionProber::probe(std::string host, std::uint16_t port, double timeout) {
    // The question is whether this process gets out on its own: no system proxy may stand in between.
    net::Parameters parameters = net::Parameters::tcp();
    parameters.preferNoProxies = true;
    auto connection = net::Connection::make(net::Endpoint::hostPort(std::move(host), port), std::move(parameters));
    rt::SerialQueue queue("com.ravik.Muvelo.own-connection-probe");
    std::function<std::exception_ptr(std::optional<net::NWError>)> onDeadline = [](std::optional<net::NWError>) {
        return std::make_exception_ptr(HandshakeFailed());
    };
    std::function<std::exception_ptr()> onCancel = [] { return std::make_exception_ptr(CancellationError()); };
    auto settle = [](const net::ConnectionState& state) -> std::optional<ConnectionReadiness::Settlement<net::NWError>> {
        using K = net::ConnectionState::Kind;
        using S = ConnectionReadiness::Settlement<net::NWError>;
        if (state.kind == K::ready) return S::ready();
        if (state.kind == K::failed || state.kind == K::cancelled) return S::failure(std::make_exception_ptr(HandshakeFailed()));
        return std::nullopt;
    };
    try {
        co_await ConnectionReadiness::wait<net::NWError>(connection, queue, rt::Seconds(timeout > 0 ? timeout : 0),
                                                         std::move(onDeadline), std::move(onCancel), std::move(settle));
    } catch (...) {
        co_return false;  // the wait has stopped the connection
    }
    connection->cancel();
    co_return true;
}

namespace OwnConnectionProbe {

const std::vector<ProbeTarget>& targets() { return ProbeTarget::defaultTargets(); }

asio::awaitable<OwnConnectionProbeResult> probeOne(ProbeTarget target, std::shared_ptr<DataPlaneProber> prober,
                                                   double timeout, rt::Clock& clock) {
    const auto start = clock.continuousNow();
    const bool reachable = co_await prober->probe(target.host, target.port, timeout);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.continuousNow() - start);
    co_return OwnConnectionProbeResult{std::move(target.label), std::move(target.host), target.port, reachable,
                                       static_cast<std::int64_t>(elapsed.count())};
}

asio::awaitable<std::vector<OwnConnectionProbeResult>> probeAll(std::vector<ProbeTarget> targets,
                                                                std::shared_ptr<DataPlaneProber> prober, double timeout,
                                                                rt::Clock& clock) {
    using Indexed = std::pair<std::size_t, OwnConnectionProbeResult>;
    std::vector<Indexed> done = co_await rt::withThrowingTaskGroup<Indexed>(
        [&](rt::TaskGroup<Indexed>& group) -> asio::awaitable<std::vector<Indexed>> {
            for (std::size_t i = 0; i < targets.size(); ++i) {
                group.add([i, target = targets[i], prober, timeout, &clock]() -> asio::awaitable<Indexed> {
                    co_return Indexed{i, co_await probeOne(target, prober, timeout, clock)};
                });
            }
            std::vector<Indexed> all;
            for (;;) {
                auto next = co_await group.next();
                if (!next) break;
                all.push_back(std::move(*next));
            }
            co_return all;
        });
    std::sort(done.begin(), done.end(), [](const Indexed& a, const Indexed& b) { return a.first < b.first; });
    std::vector<OwnConnectionProbeResult> results;
    for (auto& [index, result] : done) results.push_back(std::move(result));
    co_return results;
}

} // namespace OwnConnectionProbe

} // namespace muvelo
