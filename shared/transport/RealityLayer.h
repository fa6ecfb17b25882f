#pragma once

// The REALITY layer of a proxy connection: the own TLS 1.3 client with a REALITY hello and certificate
// check, run inside the layer stack. It holds the application's bytes until the server has proven
// itself, answers a failure with its alert, and lets a Vision layer above switch either direction to
// direct copy. Its handshake driving is the same as the ordinary TLS layer's.

#include "shared/transport/ProxyLayerStack.h"

#include <exception>
#include <memory>

namespace muvelo {

struct RealityLayerSettings;
class TLS13Client;

class RealityLayer final : public ProxyLayer {
public:
    explicit RealityLayer(std::shared_ptr<RealityLayerSettings> settings) : settings_(std::move(settings)) {}

    void start(ProxyLayerStack& stack, int index) override;
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;
    bool isHoldingOutput() const override { return !failed_ && !held_.empty(); }
    void wake(ProxyLayerStack& stack, int index) override;
    bool switchToDirectCopy(ProxyLayerDirection direction, ProxyLayerStack& stack, int index) override;
    bool isTLSLayer() const override { return true; }

private:
    void established(ProxyLayerStack& stack, int index);
    // Sends application bytes as records, or fails the layer when the client cannot.
    void seal(const Bytes& data, ProxyLayerStack& stack, int index);
    void fail(std::exception_ptr error, bool afterStart, ProxyLayerStack& stack);

    std::shared_ptr<RealityLayerSettings> settings_;
    std::shared_ptr<TLS13Client> client_;
    Bytes held_;
    bool failed_ = false;
    bool writesDirect_ = false;
    bool readsDirect_ = false;
    bool delivering_ = false;
};

} // namespace muvelo
