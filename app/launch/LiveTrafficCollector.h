#pragma once

// The app's one traffic collector, over the running extension's traffic ledger.

#include "app/proxies/OutboundDirectory.h"
#include "app/store/ModelContainer.h"
#include "app/traffic/TrafficCollector.h"

#include <memory>

namespace muvelo {

// Made on first use on the main actor current then; its store runs on the background executor.
TrafficCollector& sharedTrafficCollector();
// The configuration store whose rules and configurations, and the directory whose outbounds, name the
// traffic's subjects.
void setTrafficSubjectsStore(std::shared_ptr<ModelContainer> configuration, OutboundDirectorySource& outbounds);

} // namespace muvelo
