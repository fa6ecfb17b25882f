/*
 * Chooses between the TLS check's wording and the failure's own translated sentence.
 */
#include "app/proxies/LatencyFailureMessage.h"

#include "app/proxies/editing/TLSPreflight.h"

namespace muvelo {

QString latencyFailureMessage(const LatencyFailure& failure, AppLanguage::Case language) {
    // A direct entry keeps its own sentence where its reason has one, even for a TLS handshake;
    // otherwise a handshake failure takes the TLS wording, with HTTPS assumed when no proxy type
    // is recorded.
    const bool direct = failure.subject == LatencyFailure::Subject::directEntry &&
                        LatencyFailure::directEntrySentence(failure.reason).has_value();
    if (failure.reason == LatencyFailure::Reason::tlsHandshake && !direct)
        return tlsHandshakeFailureMessage(failure.proxyType.value_or(ProxyType::https), failure.certificateRejection, language);
    const QString sentence = AppLanguage::localized(failure.sentenceKey(), language);
    // Only some sentences name the wait, and QString::arg warns when it finds no placeholder.
    return sentence.contains(QLatin1String("%1")) ? sentence.arg(LatencyFailure::waitSeconds) : sentence;
}

} // namespace muvelo
