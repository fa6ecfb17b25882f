#pragma once

// The extension's one wiring place: the process-wide rule store over the live services it reaches,
// and the pending-flow cache reaching that store through hooks. The provider's lifecycle builds on
// these; nothing below this folder makes a process-wide store or cache of its own.

#include "extension/decision/PendingFlowsCache.h"

#include <memory>

namespace muvelo {

class RuleStore;
class RuleStoreEnvironment;

namespace ExtensionComposition {

// The live environment of a rule store: serving gate, traffic ledger, routing generation, the
// shared pending-flow cache, group tester, routed connections, event and connection loggers, DNS
// attributions, interface addresses, a link watcher that re-resolves the attached store's rule
// paths, the system clock and random source.
std::shared_ptr<RuleStoreEnvironment> liveRuleStoreEnvironment();

// The cache's hooks into `store` and the other live services. Until the app identifier, the
// first-flow resolver and the routing-loop test exist, it identifies nothing and answers cold flows
// from the snapshot's default.
PendingFlowsCache::Dependencies pendingFlowsDependencies(RuleStore& store);

// Made on first use; never freed.
RuleStore& ruleStore();
PendingFlowsCache& pendingFlowsCache();

} // namespace ExtensionComposition

} // namespace muvelo
