#pragma once

// What the VLESS layer of one connection runs with, as a layer composer fills it in.

#include "shared/options/VLESSOptions.h"
#include "shared/protocols/vless/V2RayUserID.h"
#include "shared/protocols/vless/VLESSRequest.h"

#include <cstdint>
#include <memory>
#include <string>

namespace muvelo {

class ProxyLayerRecord;

struct VLESSLayerSettings {
    V2RayUserID userID;
    VLESSRequest::Command command = VLESSRequest::Command::tcp;
    VLESSFlow flow = VLESSFlow::none;
    std::string targetHost;
    uint16_t targetPort = 0;
    int64_t firstWriteWindow = 50;  // milliseconds
    std::shared_ptr<ProxyLayerRecord> record;
};

} // namespace muvelo
