#pragma once

// What the VMess layer of one connection runs with, as a layer composer fills it in.

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/VMessOptions.h"
#include "shared/protocols/vless/V2RayUserID.h"
#include "shared/protocols/vless/VMessRequestStream.h"

#include <cstdint>
#include <memory>
#include <string>

namespace muvelo {

class ProxyLayerRecord;

struct VMessLayerSettings {
    V2RayUserID userID;
    VMessSecurity security = VMessSecurity::auto_;
    VMessStream::Command command = VMessStream::Command::tcp;
    std::string targetHost;
    uint16_t targetPort = 0;
    int64_t firstWriteWindow = 50;  // milliseconds
    ProxyCodecEnvironment environment;
    std::shared_ptr<ProxyLayerRecord> record;
};

} // namespace muvelo
