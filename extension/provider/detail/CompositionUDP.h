#pragma once

// The composition's UDP part: the carriers of the provider's UDP sessions over the live services,
// and what the UDP flow entry reaches beyond the decision engine.

#include "extension/udp/UDPCarrierConstruction.h"
#include "extension/udp/UDPFlowEntry.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/traffic/TrafficAttribution.h"

#include <optional>
#include <string>

namespace muvelo {
class TrafficLedger;
class UDPFlowRowLog;
}

namespace muvelo::ExtensionComposition::detail {

// One refused UDP flow in `ledger`.
void countRefusedUDPFlow(TrafficLedger& ledger, const TrafficAttribution& attribution,
                         std::optional<std::string> host);
// A UDP flow's row, handed to `rows` (the carriers' view of the connection log).
void logUDPFlowRow(UDPFlowRowLog& rows, ConnectionLogDTO row);

} // namespace muvelo::ExtensionComposition::detail
