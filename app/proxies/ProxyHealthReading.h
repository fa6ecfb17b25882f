#pragma once

// A proxy's delivery health graded, shown as a short value and explained in one sentence.

#include "app/shell/AppLanguage.h"
#include "shared/traffic/ProxyDeliveryHealth.h"

#include <QString>

namespace muvelo {

enum class ProxyHealthGrade { tooFewToGrade, good, fair, poor, unreachable };

struct ProxyHealthReading {
    static constexpr std::int64_t gradingMinimum = 30;
    static constexpr std::int64_t failureFloor = 3;
    static constexpr double goodShare = 0.9;
    static constexpr double fairShare = 0.5;
    // The window the texts name, in minutes; the needed count they name.
    static constexpr int windowMinutes = 2;
    static constexpr int neededSamples = 30;

    static ProxyHealthGrade grade(const ProxyDeliveryHealth& health);
    // "Unreachable", a dash without samples, else the delivered share rounded half away from zero.
    static QString valueText(const ProxyDeliveryHealth& health, AppLanguage::Case language);
    static QString explanation(const ProxyDeliveryHealth& health, AppLanguage::Case language);
};

} // namespace muvelo
