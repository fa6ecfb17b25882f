#pragma once

// VMess on one proxy connection: the request header leaves together with the first bytes the app
// writes (or alone once the first-write window ends), everything written after it leaves as body
// chunks, and what the server sends back becomes the flow's bytes, or one datagram per chunk over UDP.

#include "shared/protocols/vless/VMessLayerSettings.h"
#include "shared/protocols/vless/VMessRequestStream.h"
#include "shared/protocols/vless/VMessResponseStream.h"
#include "shared/transport/ProxyLayerStack.h"

#include <exception>
#include <memory>
#include <optional>

namespace muvelo {

class VMessLayer final : public ProxyLayer {
public:
    explicit VMessLayer(std::shared_ptr<VMessLayerSettings> settings);

    void start(ProxyLayerStack& stack, int index) override;
    void firstWriteWindowElapsed(ProxyLayerStack& stack, int index) override;
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void inputEnded(ProxyLayerStack& stack, int index) override;

    bool hasFailed() const noexcept { return failed_; }

private:
    // Seals the header, then the chunks of `data`, and sends both as one piece.
    void openRequest(const Bytes& data, ProxyLayerStack& stack, int index);
    void fail(std::exception_ptr error, ProxyLayerStack& stack);

    std::shared_ptr<VMessLayerSettings> settings_;
    std::optional<VMessRequestStream> request_;
    std::optional<VMessResponseStream> response_;
    bool failed_ = false;
};

} // namespace muvelo
