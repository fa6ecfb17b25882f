#pragma once

// What the VMess layer of one connection runs with, as a layer composer fills it in.
// The VMess layer itself, with its header sealing and body chunks, completes this module.

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/VMessOptions.h"
#include "shared/protocols/vless/V2RayUserID.h"

#include <cstdint>
#include <memory>
#include <string>

namespace muvelo {

class ProxyLayerRecord;

struct VMessStream {
    // What the connection carries; the value is the command byte of the instruction.
    enum class Command : uint8_t { tcp = 1, udp = 2, mux = 3 };
};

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
