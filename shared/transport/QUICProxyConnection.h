#pragma once

// The one QUIC connection to a proxy server that a QUIC-based protocol (HTTP/3 with MASQUE, Hysteria2,
// TUIC) owns and speaks on: streams and datagrams of platform/quic's connection, through a local relay
// when the proxy hops between server ports or obfuscates its packets. Every failure is worded through
// the owner's error makers. It ends once, with one error, which every end handler receives.
//
// Handlers and stream completions run on the connection's serial queue; the reads a pool makes (closed,
// saturated, counted streams) and the stream openings take the connection's lock briefly instead, so
// nobody ever waits for the queue.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/net/Interface.h"
#include "platform/quic/QuicConnection.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/HopPortSet.h"
#include "shared/options/Hysteria2Options.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/traffic/NetworkMoveWatcher.h"
#include "shared/transport/QUICRelay.h"
#include "shared/transport/TLSPeerVerification.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class QUICProxyConnection : public std::enable_shared_from_this<QUICProxyConnection> {
public:
    struct Hopping {
        HopPortSet ports;
        HopInterval interval;

        // Over a set of two or more ports, every `interval` (30 seconds when none); none otherwise.
        static std::optional<Hopping> over(const std::optional<HopPortSet>& ports,
                                           const std::optional<HopInterval>& interval);
    };
    struct Tuning {
        int64_t idleTimeoutMilliseconds = 30000;
        int64_t streamReceiveWindow = 8388608;
        int64_t connectionReceiveWindow = 20971520;
        int64_t incomingUnidirectionalStreams = 16;
        int64_t largestDatagramFrame = 65535;
        std::optional<int64_t> keepAliveSeconds = 10;
    };
    struct Settings {
        std::string host;
        uint16_t port = 0;
        ProxyTLSOptions tls;
        std::optional<platform::net::Interface> interface;
        std::optional<Hopping> hopping;
        std::optional<Hysteria2Obfuscation> obfuscation;
        Tuning tuning;
        ProxyCodecEnvironment environment;
        // Times the start's deadline, the relay's hops and the QUIC connection's waits; the system's
        // clock when none.
        platform::runtime::Clock* clock = nullptr;
        // Watches the network under a connection that goes straight to its server (the relay watches
        // its own sockets); none: moves are not noticed.
        std::shared_ptr<NetworkMoveWatcher> moves;
        // Builds the client identity the TLS options name; none: a named identity is unusable.
        std::shared_ptr<TLSClientIdentityCache> identities;
    };
    // How the owning protocol words what happens to the connection.
    struct Failures {
        std::function<std::exception_ptr(std::string reason)> closed;
        std::function<std::exception_ptr()> handshakeTimedOut;
    };
    using QuicFactory = std::function<std::shared_ptr<platform::quic::QuicConnection>(
        platform::net::Endpoint, platform::quic::QuicOptions, std::optional<platform::net::Interface>)>;
    // What makes a connection's sockets: the QUIC connection, and the relay's upstream sockets under
    // port hopping or obfuscation. The connector gives the platform's; a test may give doubles.
    struct Sockets {
        QuicFactory quic;
        QUICRelay::UpstreamFactory upstreams;
        static Sockets platform();
    };

    // Throws the TLS set-up's errors (an unusable client identity), invalidEndpoint for an obfuscated
    // connection to port 0, and the relay's.
    static std::shared_ptr<QUICProxyConnection> make(Settings settings, std::string label, Failures failures,
                                                     Sockets sockets);

    // Once: connects (through the relay when there is one) and returns when the handshake is done. Throws
    // invalidEndpoint, the relay's errors, the worded failure, handshakeTimedOut() (or certificateRejected
    // when the verify step refused the chain) after `timeout` seconds, or CancellationError. A start that
    // fails leaves the connection to its owner's close.
    asio::awaitable<void> start(double timeout);

    enum class StreamKind { bidirectional, unidirectional };
    // A new stream of ours, unstarted, counted against the stream limit when asked; none before ready,
    // after the end, or when the peer's credit is used up.
    std::shared_ptr<platform::net::Connection> openStream(StreamKind kind, bool counted);
    // Starts an extracted stream on the queue and waits until it is ready: closed("a stream failed: ..."),
    // closed("a stream was cancelled"), closed("a stream did not open") after `timeout`, or
    // CancellationError. A failed wait cancels the stream.
    asio::awaitable<void> awaitStream(std::shared_ptr<platform::net::Connection> stream, double timeout);

    // The largest datagram payload that fits a packet now; none before ready or when the peer takes none.
    std::optional<std::size_t> usableDatagramFrameSize() const;
    // Dropped silently when it cannot be sent.
    void sendDatagram(Bytes payload);
    // Datagrams from the peer, on the queue, while ready.
    void setDatagramHandler(std::function<void(Bytes)> handler);
    // Streams the peer opens, unstarted, on the queue; without a handler they are read and thrown away.
    void setIncomingStreamHandler(std::function<void(std::shared_ptr<platform::net::Connection>)> handler);
    // The TLS exporter of the connection's session; none before ready or after the end.
    void exportKeyingMaterial(Bytes label, Bytes context, std::size_t length,
                              std::function<void(std::optional<Bytes>)> completion);

    // Called once with the end reason, on the queue; at once (still on the queue) when it has ended.
    void onEnd(std::function<void(std::exception_ptr)> handler);
    // Ends with closed(reason), asynchronously on the queue; the first reason wins. A network move under
    // a connection without relay ends it the same way, with the move's description as the reason; a
    // better network alone does not while counted streams are open.
    void close(std::string reason);

    // The handshake is done and the connection has not ended.
    bool isReady() const;
    // Also true once the platform's connection has ended, before its end has reached the queue.
    bool isClosed() const;
    // None while it runs.
    std::exception_ptr endError() const;
    // The end was this side's own doing (a close, a network move), not the server's or the platform's.
    bool endedHere() const;
    // The peer's stream limit is known and no counted stream can be opened now.
    bool isSaturated() const;
    // Counted streams that are neither failed nor cancelled, and still held by someone.
    std::size_t activeStreamCount() const;
    // The peer's initial maximum of bidirectional streams; 0 until ready.
    uint64_t streamLimit() const;

    const platform::runtime::SerialQueue& queue() const { return queue_; }
    const Settings& settings() const { return settings_; }
    const Failures& failures() const { return failures_; }
    // For tests: the relay under the connection, when it has one.
    std::shared_ptr<QUICRelay> relay() const { return relay_; }

    QUICProxyConnection(Settings settings, std::string label, Failures failures, QuicFactory quic);

private:
    enum class Stage { connecting, ready, closed };

    std::function<void(platform::net::ConnectionState)> stateHandler(std::function<void(std::exception_ptr)> settle);
    void stateChanged(const platform::net::ConnectionState& state, const std::function<void(std::exception_ptr)>& settle);
    std::exception_ptr groupFailure(const platform::net::NWError& error, bool connecting) const;
    std::exception_ptr timeoutFailure() const;
    void finish(std::exception_ptr error);
    void watchMoves();
    void moved(UpstreamMove move);
    // The end about to come is this side's own.
    void markEndedHere();
    void acceptIncomingStream(std::shared_ptr<platform::net::Connection> stream);
    static void drain(std::shared_ptr<platform::net::Connection> stream);

    const Settings settings_;
    platform::runtime::SerialQueue queue_;
    const Failures failures_;
    const QuicFactory makeQuic_;
    platform::quic::QuicOptions options_;
    const std::shared_ptr<TLSVerificationRecord> verification_ = std::make_shared<TLSVerificationRecord>();
    std::shared_ptr<QUICRelay> relay_;

    mutable std::mutex lock_;
    std::shared_ptr<platform::quic::QuicConnection> quic_;
    Stage stage_ = Stage::connecting;
    std::exception_ptr endError_;
    bool endedHere_ = false;
    bool started_ = false;
    std::vector<std::weak_ptr<platform::net::Connection>> taken_;
    std::vector<std::weak_ptr<platform::net::Connection>> counted_;
    std::vector<std::weak_ptr<platform::net::Connection>> incoming_;
    std::vector<std::function<void(std::exception_ptr)>> endHandlers_;
    std::function<void(Bytes)> datagramHandler_;
    std::function<void(std::shared_ptr<platform::net::Connection>)> incomingStreamHandler_;
    uint64_t streamLimit_ = 0;
    NetworkMoveWatcher::Watch moveWatch_;
};

} // namespace muvelo
