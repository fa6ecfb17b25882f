#pragma once

// What a layer composer hands to a proxy connection: no protocol, or the one framer that runs its layers,
// and the record those layers report to.

#include "platform/net/Framer.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/ProxyLayerStack.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace muvelo {

struct ProxyConnectionLayers {
    static constexpr int64_t departureWindow = 5000;

    std::vector<std::shared_ptr<const platform::net::FramerOptions>> protocols;
    std::shared_ptr<ProxyLayerRecord> record;

    // The shared value with no protocols and no record.
    static const ProxyConnectionLayers& none();
    // The framer options of the layer stack carrying `layers` (lowest first), the record and the window.
    static std::shared_ptr<const platform::net::FramerOptions> writeFramerOptions(
        std::vector<ProxyLayerSpec> layers, std::shared_ptr<ProxyLayerRecord> record, int64_t departureWindow);
    // One framer made of `layers` with the record, or no protocol when the list is empty.
    static ProxyConnectionLayers of(std::vector<ProxyLayerSpec> layers, std::shared_ptr<ProxyLayerRecord> record);
};

} // namespace muvelo
