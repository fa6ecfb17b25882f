#pragma once
// One share link (a line of a link list) read into a candidate or a skipped entry, dispatched by its
// scheme to the reader of that scheme.
#include "app/subscriptions/SubscriptionImport.h"

#include <optional>
#include <string_view>

namespace muvelo::SubscriptionImport {

// None when the line is no link (no "://", or an empty or malformed scheme). A link that asks for a
// client certificate is skipped whatever its scheme; an unknown scheme is skipped as unsupported.
// Never throws.
std::optional<Entry> parseShareLink(std::string_view line);

} // namespace muvelo::SubscriptionImport
