#pragma once
// One proxy entry of a YAML or JSON list read into a candidate or a skipped entry: the checks every
// kind shares, in a fixed order, then the kind's own options.
#include "app/subscriptions/SubscriptionEntryOptions.h"
#include "app/subscriptions/SubscriptionImport.h"
#include "app/subscriptions/SubscriptionYAML.h"

#include <variant>

namespace muvelo::SubscriptionImport {

// Never throws; an entry that cannot be used comes back as a skipped entry with its reason.
Entry parseListEntry(const SubscriptionYAMLValue& entry);
// The same reading, stopping at the candidate with its draft.
std::variant<ListEntryCandidate, SubscriptionSkippedNode> readListEntry(const SubscriptionYAMLValue& entry);
// The node a candidate stands for, its secret apart; a kind's options only on a node of that kind.
Candidate nodeCandidate(const ListEntryCandidate& candidate);

} // namespace muvelo::SubscriptionImport
