#pragma once

// simple-obfs as a layer of a proxy connection: the passive disguise of the stream module, its
// results handed to the stack and its failures to the connection's record.

#include "shared/protocols/stream/SimpleObfs.h"
#include "shared/transport/ProxyLayerStack.h"

#include <memory>

namespace muvelo {

class SimpleObfsProxyLayer final : public ProxyLayer {
public:
    explicit SimpleObfsProxyLayer(std::shared_ptr<SimpleObfsLayerSettings> settings) : obfs_(std::move(settings)) {}

    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;

    bool hasFailed() const noexcept { return obfs_.hasFailed(); }

private:
    SimpleObfsLayer obfs_;
};

} // namespace muvelo
