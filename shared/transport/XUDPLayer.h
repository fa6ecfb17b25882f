#pragma once

// The top layer of a VLESS or VMess UDP relay over Mux.Cool: the relay's frames go down as they are, and
// the server's byte stream is cut into whole frames, each rising as one datagram for the relay to decode.

#include "platform/foundation/Bytes.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/ProxyLayerStack.h"

#include <exception>
#include <memory>

namespace muvelo {

class XUDPLayer final : public ProxyLayer {
public:
    explicit XUDPLayer(std::shared_ptr<ProxyLayerRecord> record);

    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;

private:
    void failWith(std::exception_ptr error, ProxyLayerStack& stack);

    std::shared_ptr<ProxyLayerRecord> record_;
    Bytes pending_;
    bool failed_ = false;
};

} // namespace muvelo
