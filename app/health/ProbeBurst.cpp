#include "app/health/ProbeBurst.h"

#include "platform/runtime/TaskGroup.h"

#include <iterator>
#include <string_view>

namespace muvelo {

namespace rt = platform::runtime;

asio::awaitable<bool> ProbeBurst::run(double timeout) const {
    if (targets.empty()) co_return false;
    std::shared_ptr<DataPlaneProber> probing = prober;
    const std::vector<ProbeTarget> aimedAt = targets;
    co_return co_await rt::withThrowingTaskGroup<bool>([&](rt::TaskGroup<bool>& group) -> asio::awaitable<bool> {
        for (const ProbeTarget& target : aimedAt) {
            group.add([probing, host = target.host, port = target.port, timeout]() -> asio::awaitable<bool> {
                co_return co_await probing->probe(host, port, timeout);
            });
        }
        for (;;) {
            std::optional<bool> next = co_await group.next();
            if (!next) co_return false;
            if (*next) {
                group.cancelAll();
                co_return true;
            }
        }
    });
}

namespace ProbeReport {

const std::set<std::uint16_t>& inconclusivePorts() {
    static const std::set<std::uint16_t>* ports = new std::set<std::uint16_t>{80};
    return *ports;
}

std::string line(const OwnConnectionProbeResult& result) {
    return result.label + " " + result.host + ":" + std::to_string(result.port) +
           (result.reachable ? " reachable in " : " unreachable after ") + std::to_string(result.milliseconds) + " ms";
}

namespace {

// The Destination Unreachable codes a router or the host sends back, in words.
std::string_view unreachableWords(int code) {
    static constexpr std::string_view words[] = {
        "network unreachable",
        "host unreachable",
        "protocol unreachable",
        "port unreachable",
        "fragmentation needed",
        "source route failed",
        "destination network unknown",
        "destination host unknown",
        "source host isolated",
        "network administratively prohibited",
        "host administratively prohibited",
        "network unreachable for its type of service",
        "host unreachable for its type of service",
        "communication administratively prohibited",
        "host precedence violation",
        "precedence cutoff in effect",
    };
    if (code < 0 || code >= static_cast<int>(std::size(words))) return "unassigned code";
    return words[code];
}

} // namespace

std::string line(const ICMPEchoProbe::Result& result) {
    using C = ICMPEchoProbe::Outcome::Case;
    const std::string ms = std::to_string(result.milliseconds);
    switch (result.outcome.kind) {
    case C::reply: return result.host + " replied in " + ms + " ms";
    case C::timeout: return result.host + " no reply after " + ms + " ms";
    case C::unreachable:
        return result.host + " unreachable (ICMP code " + std::to_string(result.outcome.code) + ": " +
               std::string(unreachableWords(result.outcome.code)) + ") after " + ms + " ms";
    case C::failed: return result.host + " not sent \u2014 " + result.outcome.failure;
    }
    return result.host;
}

namespace {

template <class T>
std::string joinedLines(const std::vector<T>& results) {
    std::string joined;
    for (const T& result : results) {
        if (!joined.empty()) joined += "; ";
        joined += line(result);
    }
    return joined;
}

bool anyReply(const std::vector<ICMPEchoProbe::Result>& icmp) {
    for (const auto& result : icmp) {
        if (result.outcome.kind == ICMPEchoProbe::Outcome::Case::reply) return true;
    }
    return false;
}

} // namespace

std::string ownConnectionsLine(const std::vector<OwnConnectionProbeResult>& results) {
    return "Extension's own connections (outside the tunnel): " + joinedLines(results);
}

std::string pingLine(const std::vector<ICMPEchoProbe::Result>& results) {
    return "App's ping (outside the tunnel): " + joinedLines(results);
}

std::string connectLine(const std::vector<ICMPEchoProbe::Result>& results) {
    std::string joined;
    for (const ICMPEchoProbe::Result& result : results) {
        if (!joined.empty()) joined += "; ";
        const std::string ms = std::to_string(result.milliseconds);
        joined += result.host + (result.outcome.kind == ICMPEchoProbe::Outcome::Case::reply ? " connected in " + ms + " ms"
                                                                                           : " no connection after " + ms + " ms");
    }
    return "App's TCP connections (outside the tunnel): " + joined;
}

namespace {

std::string appOutsideLine(const std::vector<ICMPEchoProbe::Result>& results, OutsideTunnelProbe::Kind kind) {
    switch (kind) {
    case OutsideTunnelProbe::Kind::ping: return pingLine(results);
    case OutsideTunnelProbe::Kind::tcpConnect: return connectLine(results);
    }
    return pingLine(results);
}

} // namespace

bool ownConnectionsReachOutside(const std::vector<OwnConnectionProbeResult>& results) {
    for (const auto& result : results) {
        if (result.reachable && !inconclusivePorts().contains(result.port)) return true;
    }
    return false;
}

OutsideTunnelReading outsideTunnel(const std::vector<OwnConnectionProbeResult>& own,
                                   const std::vector<ICMPEchoProbe::Result>& app, OutsideTunnelProbe::Kind kind) {
    return {ownConnectionsReachOutside(own) || anyReply(app), ownConnectionsLine(own) + ". " + appOutsideLine(app, kind)};
}

OutsideTunnelReading outsideTunnel(const std::string& unprobedBecause, const std::vector<ICMPEchoProbe::Result>& app,
                                   OutsideTunnelProbe::Kind kind) {
    return {anyReply(app), "Extension's own connections (outside the tunnel): not probed \u2014 " + unprobedBecause + ". " +
                               appOutsideLine(app, kind)};
}

std::vector<HeartbeatAction> appendingDetail(const std::string& detail, std::vector<HeartbeatAction> actions) {
    for (HeartbeatAction& action : actions) {
        if (action.kind != HeartbeatAction::Case::logActivity || action.level == ActivityLogLevel::info) continue;
        action.details = action.details ? *action.details + "; " + detail : detail;
    }
    return actions;
}

} // namespace ProbeReport

} // namespace muvelo
