#pragma once

// The calendar that traffic days and months follow: a Gregorian calendar in one time zone.

#include "platform/foundation/Date.h"

#include <optional>
#include <string>

namespace muvelo {

struct DateInterval {
    Date start;
    Date end;
    friend bool operator==(const DateInterval&, const DateInterval&) = default;
};

class TrafficCalendar {
public:
    // The zone by its IANA name ("Europe/Berlin"); an unknown name gives GMT, as ICU does.
    explicit TrafficCalendar(std::string timeZoneID);
    // The host's zone as it is now: read anew at every call, so a zone change shows at the next computation.
    static TrafficCalendar current();

    const std::string& timeZoneID() const noexcept { return zone_; }

    Date startOfDay(Date date) const;
    // `date` with `days` (or `months`) added to that field, the larger fields carried, not wrapped.
    std::optional<Date> addingDays(Date date, int days) const;
    std::optional<Date> addingMonths(Date date, int months) const;
    // The month that holds `date`, from its first instant to the first instant of the next.
    std::optional<DateInterval> monthInterval(Date date) const;

    friend bool operator==(const TrafficCalendar&, const TrafficCalendar&) = default;

private:
    std::string zone_;
};

} // namespace muvelo
