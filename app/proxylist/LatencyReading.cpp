#include "app/proxylist/LatencyReading.h"

#include "app/proxies/editing/TLSPreflight.h"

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

QString LatencyReading::message(const LatencyFailure& failure, AppLanguage::Case language) {
    const bool direct = failure.subject == LatencyFailure::Subject::directEntry &&
                        LatencyFailure::directEntrySentence(failure.reason).has_value();
    if (failure.reason == LatencyFailure::Reason::tlsHandshake && !direct)
        return tlsHandshakeFailureMessage(failure.proxyType.value_or(ProxyType::https), failure.certificateRejection, language);
    const QString sentence = AppLanguage::localized(failure.sentenceKey(), language);
    return sentence.contains(QLatin1String("%1")) ? sentence.arg(LatencyFailure::waitSeconds) : sentence;
}

} // namespace muvelo
