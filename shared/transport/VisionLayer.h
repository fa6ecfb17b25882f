#pragma once

// The Vision flow as a layer above VLESS: the app's first inner TLS records leave padded into blocks, the
// server's blocks are taken apart, and once the inner connection has shown itself TLS 1.3 with a suitable
// suite each direction asks the layers below to stop protecting it a second time (direct copy).

#include "shared/protocols/vless/VisionLayerSettings.h"
#include "shared/protocols/vless/VisionPadding.h"
#include "shared/transport/ProxyLayerStack.h"

#include <exception>
#include <memory>

namespace muvelo {

class VisionLayer final : public ProxyLayer {
public:
    enum class Reading { padded, unpadded, direct };

    explicit VisionLayer(std::shared_ptr<const VisionLayerSettings> settings);

    void start(ProxyLayerStack& stack, int index) override;
    void firstWriteWindowElapsed(ProxyLayerStack& stack, int index) override;
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;
    bool isHoldingOutput() const override { return !failed_ && writer_.holdsIncompleteRecord(); }
    bool mayReadBelowDirectly() const override { return true; }

    Reading reading() const { return reading_; }
    VisionWriter::Mode writing() const { return writer_.mode(); }

private:
    void watchServerContent(const Bytes& content);
    void failWith(std::exception_ptr error, ProxyLayerStack& stack);

    std::shared_ptr<const VisionLayerSettings> settings_;
    VisionWriter writer_;
    VisionUnpadder unpadder_;
    VisionInnerTLS inner_;
    Bytes judgedDown_;  // the server's content kept until it forms a whole inner record
    Reading reading_ = Reading::padded;
    bool wrote_ = false;
    bool failed_ = false;
};

} // namespace muvelo
