#pragma once

// The app's one traffic collector, over the running extension's traffic ledger.

#include "app/traffic/TrafficCollector.h"

namespace muvelo {

// Made on first use on the main actor current then; its store runs on the background executor.
TrafficCollector& sharedTrafficCollector();

} // namespace muvelo
