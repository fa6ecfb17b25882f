#pragma once

// The layer that makes a proxy connection begin like an HTTP/1.1 exchange: a GET request head in front
// of the first payload, and the server's response head read and stripped; then both directions pass
// unchanged.

#include "platform/foundation/Bytes.h"
#include "shared/protocols/stream/HTTPHeaderLayerSettings.h"
#include "shared/transport/ProxyLayerStack.h"

#include <memory>

namespace muvelo {

class HTTPHeaderLayer final : public ProxyLayer {
public:
    explicit HTTPHeaderLayer(std::shared_ptr<const HTTPHeaderLayerSettings> settings) : settings_(std::move(settings)) {}

    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;

private:
    std::shared_ptr<const HTTPHeaderLayerSettings> settings_;
    bool requestSent_ = false;
    bool responseRead_ = false;
    Bytes head_;
    bool failed_ = false;
};

} // namespace muvelo
