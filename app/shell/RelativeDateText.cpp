#include "app/shell/RelativeDateText.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace muvelo {

namespace {

struct RelativeUnit {
    double seconds;
    const char* pastOne;     // the word for one unit back, or the "%1" form
    const char* pastMany;
    const char* futureOne;
    const char* futureMany;
};

// Largest first; a unit names the distance once it holds at least one whole of it.
constexpr std::array<RelativeUnit, 7> relativeUnits{{
    {365.0 * 86400, "last year", "%1 years ago", "next year", "in %1 years"},
    {30.0 * 86400, "last month", "%1 months ago", "next month", "in %1 months"},
    {7.0 * 86400, "last week", "%1 weeks ago", "next week", "in %1 weeks"},
    {86400, "yesterday", "%1 days ago", "tomorrow", "in %1 days"},
    {3600, "%1 hour ago", "%1 hours ago", "in %1 hour", "in %1 hours"},
    {60, "%1 minute ago", "%1 minutes ago", "in %1 minute", "in %1 minutes"},
    {1, "%1 second ago", "%1 seconds ago", "in %1 second", "in %1 seconds"},
}};

} // namespace

QString relativeDateText(Date date, Date now, AppLanguage::Case language) {
    const double distance = now.timeIntervalSinceReferenceDate - date.timeIntervalSinceReferenceDate;
    const bool past = distance >= 0;
    const double magnitude = std::fabs(distance);
    if (!std::isfinite(magnitude)) return AppLanguage::localized("now", language);
    for (const RelativeUnit& unit : relativeUnits) {
        if (magnitude < unit.seconds) continue;
        const auto count = static_cast<std::int64_t>(std::floor(magnitude / unit.seconds));
        const char* key = count == 1 ? (past ? unit.pastOne : unit.futureOne) : (past ? unit.pastMany : unit.futureMany);
        QString text = AppLanguage::localized(key, language);
        return text.contains(QStringLiteral("%1")) ? text.arg(count) : text;
    }
    return AppLanguage::localized("now", language);
}

} // namespace muvelo
