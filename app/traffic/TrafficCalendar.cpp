/*
 * Does day and month arithmetic in one time zone with ICU's Gregorian calendar. Each operation
 * builds a fresh calendar at the given date, changes its fields and reads the instant back, so the
 * class holds nothing but the zone's name. An ICU failure comes back as nullopt, except from
 * startOfDay, which then returns its argument.
 */
#include "app/traffic/TrafficCalendar.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>

namespace muvelo {

namespace {

std::unique_ptr<icu::Calendar> makeTrafficCalendar(const std::string& zone, Date at) {
    UErrorCode status = U_ZERO_ERROR;
    icu::TimeZone* timeZone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone));
    // The calendar adopts the time zone and deletes it, so `timeZone` must not be freed here.
    std::unique_ptr<icu::Calendar> calendar(new icu::GregorianCalendar(timeZone, icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
    // ICU counts time in milliseconds, Date in seconds.
    calendar->setTime(at.timeIntervalSince1970() * 1000.0, status);
    if (U_FAILURE(status)) return nullptr;
    return calendar;
}

std::optional<Date> calendarTime(icu::Calendar& calendar) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU works out the fields changed by set only when the time is read, so bad fields fail here
    // rather than at the set.
    UDate millis = calendar.getTime(status);
    if (U_FAILURE(status) || !std::isfinite(millis)) return std::nullopt;
    return Date::fromTimeIntervalSince1970(millis / 1000.0);
}

void clearTimeOfDay(icu::Calendar& calendar) {
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
}

} // namespace

TrafficCalendar::TrafficCalendar(std::string timeZoneID) : zone_(std::move(timeZoneID)) {}

TrafficCalendar TrafficCalendar::current() {
    std::unique_ptr<icu::TimeZone> host(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    host->getID(id);
    std::string text;
    id.toUTF8String(text);
    return TrafficCalendar(text);
}

Date TrafficCalendar::startOfDay(Date date) const {
    auto calendar = makeTrafficCalendar(zone_, date);
    if (!calendar) return date;
    clearTimeOfDay(*calendar);
    return calendarTime(*calendar).value_or(date);
}

std::optional<Date> TrafficCalendar::addingDays(Date date, int days) const {
    auto calendar = makeTrafficCalendar(zone_, date);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The calendar field is moved, not 24 hours added: the time of day stays the same across a
    // clock change, when a day lasts 23 or 25 hours.
    calendar->add(UCAL_DATE, days, status);
    if (U_FAILURE(status)) return std::nullopt;
    return calendarTime(*calendar);
}

std::optional<Date> TrafficCalendar::addingMonths(Date date, int months) const {
    auto calendar = makeTrafficCalendar(zone_, date);
    if (!calendar) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // A day that the target month lacks is pinned to its last: 31 January plus one month gives 28
    // or 29 February.
    calendar->add(UCAL_MONTH, months, status);
    if (U_FAILURE(status)) return std::nullopt;
    return calendarTime(*calendar);
}

std::optional<DateInterval> TrafficCalendar::monthInterval(Date date) const {
    auto calendar = makeTrafficCalendar(zone_, date);
    if (!calendar) return std::nullopt;
    calendar->set(UCAL_DATE, 1);
    clearTimeOfDay(*calendar);
    // The start has to be read before the month is added, since the same calendar then moves on to
    // the end: for 15 March, 1 March 00:00 and then 1 April 00:00.
    auto start = calendarTime(*calendar);
    UErrorCode status = U_ZERO_ERROR;
    calendar->add(UCAL_MONTH, 1, status);
    if (U_FAILURE(status) || !start) return std::nullopt;
    auto end = calendarTime(*calendar);
    if (!end) return std::nullopt;
    return DateInterval{*start, *end};
}

} // namespace muvelo
