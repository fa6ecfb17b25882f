#pragma once

// A moment said relative to another, as people say it: "now", "5 minutes ago", "yesterday",
// "last week", "in 3 hours". The largest whole unit of the distance names it; one day, week, month or
// year on either side has its own word. Days are 24 hours and months 30 days: the text is a rough
// distance, not a calendar date.

#include "app/shell/AppLanguage.h"
#include "platform/foundation/Date.h"

#include <QString>

namespace muvelo {

QString relativeDateText(Date date, Date now, AppLanguage::Case language);

} // namespace muvelo
