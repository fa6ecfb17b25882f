#include "app/proxies/ProxyHealthReading.h"

#include <cmath>

namespace muvelo {

ProxyHealthGrade ProxyHealthReading::grade(const ProxyDeliveryHealth& health) {
    if (health.connectFailures >= failureFloor && health.samples < health.connectFailures) return ProxyHealthGrade::unreachable;
    if (health.samples < gradingMinimum) return ProxyHealthGrade::tooFewToGrade;
    const double delivered = double(health.samples - health.zeroDataCloses) / double(health.samples);
    if (delivered >= goodShare) return ProxyHealthGrade::good;
    if (delivered >= fairShare) return ProxyHealthGrade::fair;
    return ProxyHealthGrade::poor;
}

QString ProxyHealthReading::valueText(const ProxyDeliveryHealth& health, AppLanguage::Case language) {
    if (grade(health) == ProxyHealthGrade::unreachable) return AppLanguage::localized("Unreachable", language);
    if (health.samples == 0) return QStringLiteral("\u2014");
    const double percent = double(health.samples - health.zeroDataCloses) / double(health.samples) * 100;
    return AppLanguage::localized("%1%", language).arg(static_cast<qlonglong>(std::round(percent)));
}

QString ProxyHealthReading::explanation(const ProxyDeliveryHealth& health, AppLanguage::Case language) {
    const auto n = [](std::int64_t value) { return QString::number(value); };
    switch (grade(health)) {
    case ProxyHealthGrade::good:
    case ProxyHealthGrade::fair:
    case ProxyHealthGrade::poor:
        return AppLanguage::localized("%1 of the last %2 connections were accepted by the proxy and then closed without "
                                      "returning any data.",
                                      language)
            .arg(n(health.zeroDataCloses), n(health.samples));
    case ProxyHealthGrade::tooFewToGrade:
        if (health.samples > 0) {
            return AppLanguage::localized("Too few new connections to grade: %1 in the last %2 minutes, %3 needed. %4 of "
                                          "them closed without returning any data.",
                                          language)
                .arg(n(health.samples), n(windowMinutes), n(neededSamples), n(health.zeroDataCloses));
        }
        return AppLanguage::localized("Too few connections to grade: in the last %1 minutes, connecting to this proxy "
                                      "failed %2 times and never succeeded.",
                                      language)
            .arg(n(windowMinutes), n(health.connectFailures));
    case ProxyHealthGrade::unreachable:
        return AppLanguage::localized("In the last %1 minutes, connecting to this proxy failed %2 times and succeeded %3 "
                                      "times. Check that the proxy is running and that its address, port and "
                                      "credentials are correct.",
                                      language)
            .arg(n(windowMinutes), n(health.connectFailures), n(health.samples));
    }
    return {};
}

} // namespace muvelo
