#pragma once

// The content filter's copy of the routing: kept by the system, so written with the secrets withheld.

#include "platform/foundation/Bytes.h"
#include "shared/ipc/RoutingConfiguration.h"
#include "shared/model/KillSwitchVendorConfiguration.h"

namespace muvelo {

template <>
struct KillSwitchRoutingCoding<RoutingConfiguration> {
    static RoutingConfiguration withholdingSecrets(const RoutingConfiguration& routing);
    static Bytes encode(const RoutingConfiguration& routing);
    static RoutingConfiguration decode(const Bytes& data);
};

using KillSwitchVendorConfiguration = KillSwitchVendorConfigurationOf<RoutingConfiguration>;

} // namespace muvelo
