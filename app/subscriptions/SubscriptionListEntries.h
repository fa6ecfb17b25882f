#pragma once
// One proxy entry of a YAML or JSON list read into a candidate or a skipped entry. Least version: the
// kinds socks5, http, ss and trojan with their plain fields.
#include "app/subscriptions/SubscriptionImport.h"
#include "app/subscriptions/SubscriptionYAML.h"

namespace muvelo::SubscriptionImport {

// Never throws; an entry that cannot be used comes back as a skipped entry with its reason.
Entry parseListEntry(const SubscriptionYAMLValue& entry);

} // namespace muvelo::SubscriptionImport
