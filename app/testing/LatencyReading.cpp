#include "app/testing/LatencyReading.h"

namespace muvelo {

LatencyFailure::Reason LatencyReading::reasonOfGroupTest(const ProxyGroupTestResult& result) {
    using R = LatencyFailure::Reason;
    if (result.frontProxyFailure) {
        switch (*result.frontProxyFailure) {
        case FrontProxyTestFailure::failed: return R::frontProxyFailed;
        case FrontProxyTestFailure::unusable: return R::frontProxyUnusable;
        }
    }
    if (!result.failure) return R::other;
    switch (*result.failure) {
    case ProxyGroupTestFailure::timedOut: return R::timedOut;
    case ProxyGroupTestFailure::unreachable: return R::unreachable;
    case ProxyGroupTestFailure::credentials: return R::authenticationRejected;
    case ProxyGroupTestFailure::badReply: return R::malformedResponse;
    case ProxyGroupTestFailure::interfaceUnavailable: return R::interfaceUnavailable;
    case ProxyGroupTestFailure::other: return R::other;
    }
    return R::other;
}

std::optional<LatencyReading> LatencyReading::forGroupMember(const OutboundReference& member,
                                                             const std::map<std::string, ProxyGroupTestResult>& groupResults,
                                                             const std::map<UUID, ProxyLatencyTester::LatencyResult>& testerResults,
                                                             std::int64_t networkGeneration) {
    if (const auto found = groupResults.find(member.text()); found != groupResults.end()) {
        const ProxyGroupTestResult& result = found->second;
        LatencyReading reading;
        reading.milliseconds = result.milliseconds;
        reading.withHandshakeMilliseconds = result.withHandshakeMilliseconds;
        if (!result.milliseconds) reading.failure = reasonOfGroupTest(result);
        return reading;
    }
    const auto id = member.entryID();
    if (!id) return std::nullopt;
    const auto tested = testerResults.find(*id);
    if (tested == testerResults.end()) return std::nullopt;
    const ProxyLatencyTester::LatencyResult& result = tested->second;
    LatencyReading reading;
    reading.milliseconds = result.latency;
    reading.withHandshakeMilliseconds = result.latencyWithHandshake;
    if (result.failure) reading.failure = result.failure->reason;
    reading.isStale = result.networkGeneration != networkGeneration;
    return reading;
}

} // namespace muvelo
