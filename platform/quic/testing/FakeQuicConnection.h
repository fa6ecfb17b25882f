#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/ConnectionHandlers.h"
#include "platform/quic/QuicConnection.h"

namespace muvelo::platform::quic::testing {

struct FakeQuicConnectionBehavior {
    bool neverReady = false;                      // start emits nothing after it
    std::optional<net::NWError> failAtStart;      // start ends in failed(error)
    uint64_t bidirectionalStreams = 100;          // the peer's stream credit
    uint64_t unidirectionalStreams = 100;
    std::optional<std::size_t> maximumDatagramSize = 1200;
    QuicMetadata metadata;
    std::optional<Bytes> exporterOutput;          // none: the session gives no keying material
};

// A QUIC connection in memory for the system's unit tests: each extracted stream is one end of a
// local socket pair whose other end the test holds as the peer. Misbehaves on request.
class FakeQuicConnection final : public QuicConnection {
public:
    using Behavior = FakeQuicConnectionBehavior;

    explicit FakeQuicConnection(Behavior behavior = {},
                                net::Endpoint endpoint = net::Endpoint::hostPort("fake.invalid", 443));
    ~FakeQuicConnection() override;

    // Script the peer.
    void emitState(net::ConnectionState state);
    void failWith(net::NWError error);  // failed(error); its streams are reset
    void openPeerStream(std::shared_ptr<net::Connection> stream);
    void deliverDatagram(Bytes payload);

    // What the connection was given.
    std::shared_ptr<net::Connection> peerOfStream(std::size_t index) const;  // unstarted
    std::size_t extractedCount() const;
    std::vector<Bytes> sentDatagrams() const;
    std::optional<double> keepAlive() const;
    int cancelCount() const;

    void setStateUpdateHandler(StateHandler handler) override;
    void setNewConnectionHandler(std::function<void(std::shared_ptr<net::Connection>)> handler) override;
    void setReceiveHandler(std::size_t maximumMessageSize, std::function<void(Bytes)> handler) override;
    void start(runtime::SerialQueue queue) override;
    net::ConnectionState state() const override;
    std::shared_ptr<net::Connection> extractConnection(StreamKind kind) override;
    std::optional<std::size_t> maximumDatagramSize() const override;
    void sendDatagram(Bytes payload) override;
    std::optional<QuicMetadata> metadata() const override;
    void setKeepAlive(double seconds) override;
    void exportKeyingMaterial(Bytes label, Bytes context, std::size_t length,
                              std::function<void(std::optional<Bytes>)> completion) override;
    void cancel() override;
    const net::Endpoint& endpoint() const override { return endpoint_; }
    std::optional<net::Endpoint> localEndpoint() const override { return std::nullopt; }
    bool hasEnded() const override;
    bool isIdle() const override;
    bool isSaturated() const override;
    std::size_t activeStreamCount() const override;

private:
    bool isReady() const;
    bool endedKind() const;
    std::size_t openStreams() const;  // under mutex_

    const Behavior behavior_;
    const net::Endpoint endpoint_;
    net::ConnectionHandlers handlers_;
    mutable std::mutex mutex_;
    std::function<void(std::shared_ptr<net::Connection>)> newConnectionHandler_;
    std::function<void(Bytes)> datagramHandler_;
    std::size_t datagramLimit_ = 0;
    std::vector<std::shared_ptr<net::Connection>> ours_;
    std::vector<std::shared_ptr<net::Connection>> peers_;
    uint64_t bidirectionalTaken_ = 0;
    uint64_t unidirectionalTaken_ = 0;
    std::vector<Bytes> sentDatagrams_;
    std::optional<double> keepAlive_;
    int cancels_ = 0;
    bool ended_ = false;
};

}  // namespace muvelo::platform::quic::testing
