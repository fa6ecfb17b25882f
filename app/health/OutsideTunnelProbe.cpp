#include "app/health/OutsideTunnelProbe.h"

#include "app/health/DataPlaneTunnelProber.h"
#include "app/health/ProbeBurst.h"
#include "app/shell/AppLog.h"
#include "platform/runtime/Task.h"

#include <chrono>
#include <cstring>

namespace muvelo {

namespace rt = platform::runtime;

namespace {

std::int64_t outsideMillisecondsSince(rt::Clock& clock, std::chrono::nanoseconds started) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now(rt::ClockKind::continuous) - started).count();
}

} // namespace

OutsideTunnelProbe OutsideTunnelProbe::pinging(std::vector<std::string> hosts, ICMPEchoProbe::PingSystem& pings) {
    OutsideTunnelProbe probe(Kind::ping, pings);
    probe.hosts_ = std::move(hosts);
    return probe;
}

OutsideTunnelProbe OutsideTunnelProbe::connecting(std::vector<ProbeTarget> targets, std::shared_ptr<DataPlaneProber> prober,
                                                  ICMPEchoProbe::PingSystem& pings) {
    OutsideTunnelProbe probe(Kind::tcpConnect, pings);
    for (ProbeTarget& target : targets) {
        if (!ProbeReport::inconclusivePorts().contains(target.port)) probe.targets_.push_back(std::move(target));
    }
    probe.prober_ = std::move(prober);
    return probe;
}

int OutsideTunnelProbe::pingSocketRefusal(ICMPEchoProbe::PingSystem& pings) {
    std::unique_ptr<platform::system::IcmpDatagramSocket> socket = pings.makeSocket();
    if (!socket) return EINVAL;
    const int refusal = socket->open();
    socket->close();
    return refusal;
}

OutsideTunnelProbe OutsideTunnelProbe::forThisSystem(std::vector<std::string> hosts, std::vector<ProbeTarget> targets,
                                                     std::shared_ptr<DataPlaneProber> prober,
                                                     ICMPEchoProbe::PingSystem& pings) {
    const int refusal = pingSocketRefusal(pings);
    if (refusal == 0) return pinging(std::move(hosts), pings);
    AppLog::healthcheck().notice(std::string("[DataPlane] This system refuses the app ICMP ping sockets (") +
                                 std::strerror(refusal) +
                                 "): the network outside the tunnel is checked with TCP connections instead");
    return connecting(std::move(targets), std::move(prober), pings);
}

std::shared_ptr<DataPlaneProber> OutsideTunnelProbe::plainConnections(MainActor actor) {
    return std::make_shared<DataPlaneTunnelProber>(std::move(actor));
}

asio::awaitable<std::vector<ICMPEchoProbe::Result>> OutsideTunnelProbe::run(double timeout) const {
    switch (kind_) {
    case Kind::ping: co_return co_await ICMPEchoProbe::probe(hosts_, timeout, *pings_);
    case Kind::tcpConnect: break;
    }
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    rt::Clock& clock = pings_->clock();
    std::vector<rt::Task<ICMPEchoProbe::Result>> running;
    for (const ProbeTarget& target : targets_) {
        std::shared_ptr<DataPlaneProber> prober = prober_;
        running.push_back(rt::Task<ICMPEchoProbe::Result>::spawn(
            executor, [prober, target, timeout, &clock]() -> asio::awaitable<ICMPEchoProbe::Result> {
                const std::chrono::nanoseconds started = clock.now(rt::ClockKind::continuous);
                const bool connected = co_await prober->probe(target.host, target.port, timeout);
                co_return ICMPEchoProbe::Result{target.host + ":" + std::to_string(target.port),
                                                connected ? ICMPEchoProbe::Outcome::reply() : ICMPEchoProbe::Outcome::timeout(),
                                                outsideMillisecondsSince(clock, started)};
            }));
    }
    std::vector<ICMPEchoProbe::Result> results;
    for (auto& task : running) {
        try {
            results.push_back(co_await task.value());
        } catch (...) {
        }
    }
    co_return results;
}

} // namespace muvelo
