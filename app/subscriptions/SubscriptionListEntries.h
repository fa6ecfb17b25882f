#pragma once
// One proxy entry of a YAML or JSON list read into a candidate or a skipped entry: the checks every
// kind shares, in a fixed order, then the kind's own options.
#include "app/subscriptions/SubscriptionEntryOptions.h"
#include "app/subscriptions/SubscriptionImport.h"
#include "app/subscriptions/SubscriptionYAML.h"

namespace muvelo::SubscriptionImport {

// Never throws; an entry that cannot be used comes back as a skipped entry with its reason.
Entry parseListEntry(const SubscriptionYAMLValue& entry);

} // namespace muvelo::SubscriptionImport
