#pragma once

// VLESS as one layer of a proxy connection: the request header goes out in front of the first payload
// (or alone once the first-write window has passed), the server's response header is stripped from the
// first bytes that come back, and under the udp command every datagram travels behind its length.

#include "platform/foundation/Bytes.h"
#include "shared/protocols/vless/VLESSLayerSettings.h"
#include "shared/transport/ProxyLayerStack.h"

#include <exception>
#include <memory>
#include <optional>

namespace muvelo {

class VLESSLayer final : public ProxyLayer {
public:
    explicit VLESSLayer(std::shared_ptr<const VLESSLayerSettings> settings);

    void start(ProxyLayerStack& stack, int index) override;
    void firstWriteWindowElapsed(ProxyLayerStack& stack, int index) override;
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void inputEnded(ProxyLayerStack& stack, int index) override;
    bool switchToDirectCopy(ProxyLayerDirection direction, ProxyLayerStack& stack, int index) override;

    // The request header for these settings; throws VLESSError addressTooLong for a name over 255 bytes.
    static Bytes requestHeader(const VLESSLayerSettings& settings);

private:
    void failWith(std::exception_ptr error, ProxyLayerStack& stack);
    void deliverDatagrams(ProxyLayerStack& stack, int index);

    std::shared_ptr<const VLESSLayerSettings> settings_;
    std::optional<Bytes> head_;
    bool headSent_ = false;
    bool headRead_ = false;
    Bytes pending_;
    bool failed_ = false;
};

} // namespace muvelo
