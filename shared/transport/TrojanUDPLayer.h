#pragma once

// The top layer of a Trojan UDP connection: outgoing packets are already encoded and pass down as they
// are; the server's byte stream is cut into whole packets, each handed up as one datagram, header
// included, for the relay's codec to decode.

#include "shared/transport/ProxyLayerStack.h"

#include <memory>

namespace muvelo {

class TrojanUDPStreamRecord;

class TrojanUDPLayer final : public ProxyLayer {
public:
    explicit TrojanUDPLayer(std::shared_ptr<TrojanUDPStreamRecord> record) : record_(std::move(record)) {}

    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;
    // A server close inside a packet has cut it short: a failure, not a clean end.
    void inputEnded(ProxyLayerStack& stack, int index) override;

    bool hasFailed() const noexcept { return failed_; }

private:
    std::shared_ptr<TrojanUDPStreamRecord> record_;
    // At most one packet that is not whole yet: a header's length field caps it at 6 + 257 + 65535 bytes.
    Bytes pending_;
    bool failed_ = false;
};

} // namespace muvelo
