#include "shared/ipc/KillSwitchRouting.h"

#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"

namespace muvelo {

RoutingConfiguration KillSwitchRoutingCoding<RoutingConfiguration>::withholdingSecrets(
    const RoutingConfiguration& routing) {
    return muvelo::withholdingSecrets(routing);
}

Bytes KillSwitchRoutingCoding<RoutingConfiguration>::encode(const RoutingConfiguration& routing) {
    return json::encodeJSONData(routing);
}

RoutingConfiguration KillSwitchRoutingCoding<RoutingConfiguration>::decode(const Bytes& data) {
    return json::decodeJSON<RoutingConfiguration>(data);
}

} // namespace muvelo
