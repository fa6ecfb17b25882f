/*
 * Hands dates to internetdate for writing and reading, and passes Zone::utcOnly so the reader
 * takes no other zone.
 */
#include "app/entities/SubscriptionDates.h"

#include "platform/foundation/InternetDate.h"

namespace muvelo::subscriptiondates {

std::string iso8601(Date date) { return internetdate::format(date); }

std::optional<Date> fromISO8601(std::string_view text) { return internetdate::parse(text, internetdate::Zone::utcOnly); }

} // namespace muvelo::subscriptiondates
