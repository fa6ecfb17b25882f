#pragma once
// One share link (a line of a link list) read into a candidate or a skipped entry, dispatched by its
// scheme. Least version: every scheme reads as unsupported until its reader exists.
#include "app/subscriptions/SubscriptionImport.h"

#include <optional>
#include <string_view>

namespace muvelo::SubscriptionImport {

// Never throws; `line` is one line of the body. None when the line is not a link at all.
std::optional<Entry> parseShareLink(std::string_view line);

} // namespace muvelo::SubscriptionImport
