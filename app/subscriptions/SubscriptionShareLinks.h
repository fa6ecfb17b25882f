#pragma once
// One share link (a line of a link list) read into a candidate or a skipped entry, dispatched by its
// scheme. Least version: every scheme reads as unsupported until its reader exists.
#include "app/subscriptions/SubscriptionImport.h"

#include <string_view>

namespace muvelo::SubscriptionImport {

// Never throws; `line` is one trimmed line of the body.
Entry parseShareLink(std::string_view line);

} // namespace muvelo::SubscriptionImport
