#include "app/testing/LatencyReading.h"


namespace muvelo {

LatencyReading LatencyReading::of(const ProxyLatencyTester::LatencyResult& result, std::int64_t networkGeneration) {
    return {result.latency, result.latencyWithHandshake, result.failure, result.networkGeneration != networkGeneration};
}

QString LatencyReading::cellText(AppLanguage::Case language) const {
    if (milliseconds) return AppLanguage::localized("%1 ms", language).arg(static_cast<qlonglong>(*milliseconds));
    if (failure) return AppLanguage::localized(LatencyFailure::shortLabel(failure->reason), language);
    return AppLanguage::localized("Failed", language);
}

std::vector<LatencyReading::Row> LatencyReading::rows() const {
    if (!milliseconds) return {};
    if (withHandshakeMilliseconds) return {{false, *milliseconds}, {true, *withHandshakeMilliseconds}};
    return {{true, *milliseconds}};
}

LatencyReading::Dot LatencyReading::dot() const noexcept {
    if (isStale) return Dot::secondary;
    if (!milliseconds) return Dot::red;
    return *milliseconds >= 300 ? Dot::orange : Dot::green;
}

QString LatencyReading::hintText(AppLanguage::Case language) const {
    if (failure) return AppLanguage::localized("Why the latency test failed", language);
    if (isStale) return AppLanguage::localized("Why this result may be out of date", language);
    return AppLanguage::localized("Shows the time with the connection's handshake", language);
}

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
        if (!result.milliseconds) reading.failure = LatencyFailure{reasonOfGroupTest(result)};
        return reading;
    }
    const auto id = member.entryID();
    if (!id) return std::nullopt;
    const auto tested = testerResults.find(*id);
    if (tested == testerResults.end()) return std::nullopt;
    const ProxyLatencyTester::LatencyResult& result = tested->second;
    return of(result, networkGeneration);
}

} // namespace muvelo
