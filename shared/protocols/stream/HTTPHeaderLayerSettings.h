#pragma once

// What the HTTP header camouflage layer of one connection runs with, as a layer composer fills it in.
// The HTTP header layer itself, with its request head and the reading of the answer head, completes
// this module.

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/WebSocketHeader.h"

#include <memory>
#include <string>
#include <vector>

namespace muvelo {

class ProxyLayerRecord;

struct HTTPHeaderLayerSettings {
    std::string path;  // the request target, without "ed=" items
    std::string host;  // the Host value
    std::vector<WebSocketHeader> headers;  // empty: the layer's default set
    ProxyCodecEnvironment environment;
    std::shared_ptr<ProxyLayerRecord> record;
};

} // namespace muvelo
