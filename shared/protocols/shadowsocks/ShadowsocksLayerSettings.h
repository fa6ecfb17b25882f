#pragma once

// What the Shadowsocks layer of one connection runs with, as the proxy connector fills it in.

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace muvelo {

class ProxyLayerRecord;

struct ShadowsocksLayerSettings {
    ShadowsocksKeyMaterial material;
    std::string targetHost;
    uint16_t targetPort = 0;
    // How long the request head waits for the first application bytes, in milliseconds.
    int64_t coalescingWindow = 50;
    ProxyCodecEnvironment environment;
    std::shared_ptr<ProxyLayerRecord> record;
    // Once, when the head leaves: whole milliseconds since the layer started, and whether application
    // bytes went with it.
    std::function<void(uint64_t milliseconds, bool withFirstBytes)> onOpening;
};

} // namespace muvelo
