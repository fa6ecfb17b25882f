#include "app/traffic/TrafficBytes.h"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// Making a formatter reads the locale's data, which costs far more than a formatting: a table of
// hundreds of figures keeps one per precision for the locale it last used, on each thread.
const icu::number::LocalizedNumberFormatter& bytesFormatter(const std::string& locale, int fractionDigits) {
    struct Formatters {
        std::string locale;
        std::vector<std::optional<icu::number::LocalizedNumberFormatter>> byDigits;
    };
    thread_local Formatters made;
    if (made.locale != locale || made.byDigits.empty()) {
        made.locale = locale;
        made.byDigits.assign(3, std::nullopt);
    }
    auto& slot = made.byDigits.at(static_cast<std::size_t>(fractionDigits));
    if (!slot) {
        using namespace icu::number;
        slot = NumberFormatter::withLocale(icu::Locale(locale.c_str()))
                   .grouping(UNUM_GROUPING_OFF)
                   .precision(Precision::maxFraction(fractionDigits));
    }
    return *slot;
}

} // namespace

std::string formatTrafficBytes(uint64_t bytes, const std::string& locale) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    static constexpr int fractionDigits[] = {0, 1, 2, 2};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text = bytesFormatter(locale, fractionDigits[unit]).formatDouble(value, status).toString(status);
    std::string out;
    if (U_FAILURE(status)) {
        out = std::to_string(static_cast<uint64_t>(std::llround(value)));
    } else {
        text.toUTF8String(out);
    }
    return out + " " + units[unit];
}

std::optional<std::string> formatTrafficRate(const std::string& locale, double bytesPerSecond) {
    double rounded = std::round(bytesPerSecond);
    if (std::isnan(rounded) || rounded < 0) rounded = 0;
    // 2^64 is the first double past every unsigned 64-bit count.
    if (!(rounded < 18446744073709551616.0)) return std::nullopt;
    return formatTrafficBytes(static_cast<uint64_t>(rounded), locale) + "/s";
}

} // namespace muvelo
