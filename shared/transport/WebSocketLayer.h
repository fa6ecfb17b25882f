#pragma once

// The layer that carries a proxy protocol over WebSocket or over a plain HTTP upgrade: it writes the
// upgrade request (with the first payload as early data, or right behind it with fast open), holds
// output until the server accepts, then frames output and unframes input (WebSocket) or passes both
// unchanged (HTTP upgrade), answering the server's pings and close. A request sent at start keeps the
// connection from being ready until the server's answer; the answer is waited for a bounded time.

#include "platform/foundation/Bytes.h"
#include "shared/protocols/stream/WebSocketFrame.h"
#include "shared/protocols/stream/WebSocketLayerSettings.h"
#include "shared/transport/ProxyLayerStack.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class WebSocketLayer final : public ProxyLayer {
public:
    // Output goes out in frames of at most this many payload bytes.
    static constexpr std::size_t framePayloadLimit = 16384;
    // Output held while the server has not answered the upgrade; more fails the connection rather than
    // let a silent server make it grow without end.
    static constexpr std::size_t heldOutputLimit = std::size_t{4} << 20;

    explicit WebSocketLayer(std::shared_ptr<const WebSocketLayerSettings> settings) : settings_(std::move(settings)) {}

    void start(ProxyLayerStack& stack, int index) override;
    void firstWriteWindowElapsed(ProxyLayerStack& stack, int index) override;
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void inputEnded(ProxyLayerStack& stack, int index) override;
    bool isHoldingOutput() const override { return !held_.empty(); }

private:
    bool isWebSocket() const;
    void hold(Bytes data, ProxyLayerStack& stack);
    void sendRequest(std::optional<Bytes> payload, ProxyLayerStack& stack, int index);
    void sendFrames(const Bytes& data, ProxyLayerStack& stack, int index);
    void sendFrame(std::span<const uint8_t> payload, WebSocketOpcode opcode, ProxyLayerStack& stack, int index);
    void finishUpgrade(ProxyLayerStack& stack, int index);
    // Reads the frames of `data` from `from` on; the bytes before it are the upgrade answer's.
    void receiveFrames(Bytes data, std::size_t from, ProxyLayerStack& stack, int index);
    void failWith(const WebSocketError& error, ProxyLayerStack& stack);

    std::shared_ptr<const WebSocketLayerSettings> settings_;
    std::optional<std::string> key_;
    bool requestSent_ = false;
    bool upgraded_ = false;
    std::vector<Bytes> held_;
    std::size_t heldBytes_ = 0;
    Bytes head_;
    WebSocketFrameReader reader_;
    bool failed_ = false;
};

} // namespace muvelo
