#pragma once

// Shadowsocks as one layer of a proxy connection: application bytes become the request stream, server
// bytes the plaintext of the response stream. The request head waits a short first-write window so that
// the first application bytes leave with the salt and headers; server bytes that come before the head
// has left are kept until it has. The first error fails the layer, once, into the connection's record
// (the stack's). Once the head has left, the layer keeps only its method of the settings it was made with.

#include "shared/protocols/shadowsocks/ShadowsocksLayerSettings.h"
#include "shared/protocols/shadowsocks/ShadowsocksStreams.h"
#include "shared/transport/ProxyLayerStack.h"

#include <exception>
#include <memory>

namespace muvelo {

class ShadowsocksLayer final : public ProxyLayer {
public:
    // What a server may send before the request has left; more fails the layer.
    static constexpr std::size_t earlyInboundLimit = 256 * 1024;

    explicit ShadowsocksLayer(std::shared_ptr<const ShadowsocksLayerSettings> settings);

    void start(ProxyLayerStack& stack, int index) override;
    void firstWriteWindowElapsed(ProxyLayerStack& stack, int index) override;
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void inputEnded(ProxyLayerStack& stack, int index) override;

private:
    void sendHead(Bytes firstPayload, ProxyLayerStack& stack, int index);
    void openInbound(Bytes data, ProxyLayerStack& stack, int index, bool burstEnded = false);
    void fail(std::exception_ptr error, ProxyLayerStack& stack);

    // What only the head needs, in one block let go of once it has left.
    struct Opening {
        std::shared_ptr<const ShadowsocksLayerSettings> settings;
        Date startedAt;
    };
    std::unique_ptr<Opening> opening_;
    ShadowsocksMethod method_;
    bool failed_ = false;
    // Whether each stream is made, beside the other flags: the streams sit in place without an
    // optional's flag each.
    bool requestMade_ = false;
    bool responseMade_ = false;
    ShadowsocksRequestStream request_;
    ShadowsocksResponseStream response_;
    Bytes unread_;
};

} // namespace muvelo
