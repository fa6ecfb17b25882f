/*
 * Converts between an instant and calendar text in UTC, by way of whole seconds split into a day
 * number and a time of day. Writing turns the day number into a date with civilFromDays; reading
 * builds it with daysFromCivil, then converts it back to catch dates that do not exist. Of the
 * written forms, parse takes back only the plain internet one, because it wants a "T" and a zone
 * right after the seconds.
 */
#include "platform/foundation/InternetDate.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace muvelo::internetdate {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years run from March here, so a leap day falls at the very end. 1970-01-01 counts as month
    // 10 of 1969: doy 306, doe 135080, era 4, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365. On the last day of an era, doe 146096, this
    // gives (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would reach 400, a year
    // too far.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// Does no bounds check: the caller must know that at + count lies within the text. After a false
// return, value may hold the digits read so far.
bool internetDateDigits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

// The zone after the seconds as seconds east of UTC, or nothing when `zone` does not allow it.
std::optional<std::int64_t> zoneOffset(std::string_view text, Zone zone) {
    if (text == "Z" || (zone == Zone::anyOffset && text == "z")) return 0;
    if (zone != Zone::anyOffset || text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') {
        return std::nullopt;
    }
    unsigned hours = 0, minutes = 0;
    if (!internetDateDigits(text, 1, 2, hours) || !internetDateDigits(text, 4, 2, minutes) || hours > 23 ||
        minutes > 59) {
        return std::nullopt;
    }
    // The sign covers hours and minutes together: "-01:30" is -5400, not -3600 + 1800.
    return (text[0] == '+' ? 1 : -1) * (std::int64_t(hours) * 3600 + std::int64_t(minutes) * 60);
}

} // namespace

std::string format(Date date) { return format(date, Form::internet); }

std::string format(Date date, Form form) {
    const double since1970 = date.timeIntervalSince1970();
    auto seconds = static_cast<std::int64_t>(std::floor(since1970));
    long long milliseconds = 0;
    if (form == Form::internetMilliseconds) {
        milliseconds = std::llround((since1970 - static_cast<double>(seconds)) * 1000);
        // Rounding can fill the second: 1.9996 gives 1000 milliseconds, which must carry to 2.000
        // before the day is split off, as it may also move the date.
        if (milliseconds == 1000) {
            ++seconds;
            milliseconds = 0;
        }
    }
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a step back: -1 second becomes day
    // -1 with rest 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t civilYear = 0;
    unsigned m = 0;
    unsigned d = 0;
    civilFromDays(days, civilYear, m, d);
    const auto y = static_cast<long long>(civilYear);
    const auto h = static_cast<long long>(rest / 3600);
    const auto mi = static_cast<long long>(rest / 60 % 60);
    const auto s = static_cast<long long>(rest % 60);
    // Room for the longest text these types can give: no value is ever cut short.
    char buffer[128] = {};
    switch (form) {
    case Form::internet:
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, h, mi, s);
        break;
    case Form::internetMilliseconds:
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", y, m, d, h, mi, s,
                      milliseconds);
        break;
    case Form::day: std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", y, m, d); break;
    case Form::dateAndTime:
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld", y, m, d, h, mi, s);
        break;
    case Form::dateAndTimeWithOffset:
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld +0000", y, m, d, h, mi, s);
        break;
    case Form::stamp:
        std::snprintf(buffer, sizeof buffer, "%04lld%02u%02u-%02lld%02lld%02lld", y, m, d, h, mi, s);
        break;
    }
    return buffer;
}

std::optional<Date> parse(std::string_view text, Zone zone) {
    // 20 is the length of the shortest accepted text, ending in "Z"; this test comes first because
    // the fixed positions below rely on it.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    if (text[10] != 'T' && !(zone == Zone::anyOffset && text[10] == 't')) return std::nullopt;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!internetDateDigits(text, 0, 4, y) || !internetDateDigits(text, 5, 2, mo) ||
        !internetDateDigits(text, 8, 2, d) || !internetDateDigits(text, 11, 2, h) ||
        !internetDateDigits(text, 14, 2, mi) || !internetDateDigits(text, 17, 2, s)) {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const auto offset = zoneOffset(text.substr(19), zone);
    if (!offset) return std::nullopt;
    std::int64_t back = 0;
    unsigned bm = 0, bd = 0;
    // A day past the month's end spills into the next month: 2025-02-29 comes back as 03-01 and is
    // refused. The year needs no comparison, since a spill always changes the month.
    const std::int64_t days = daysFromCivil(y, mo, d);
    civilFromDays(days, back, bm, bd);
    if (bm != mo || bd != d) return std::nullopt;  // no 31 April
    // Local time minus its offset is UTC: 1970-01-01T00:30:00+01:00 gives 1800 - 3600 = -1800.
    return Date::fromTimeIntervalSince1970(
        static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s - *offset));
}

} // namespace muvelo::internetdate
