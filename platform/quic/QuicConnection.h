#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "platform/net/Endpoint.h"
#include "platform/net/Interface.h"
#include "platform/runtime/Clock.h"
#include "platform/tls/Options.h"

namespace muvelo::platform::quic {

// What one QUIC connection offers and asks of its peer.
struct QuicOptions {
    // ALPN identifiers in order; "h3" when empty. SNI, client identity and verify hook as for TLS
    // over TCP: without a hook the chain is checked against the system trust store for the server
    // name (or the host dialled).
    tls::Options tls;
    // Seconds without traffic before the connection ends (failed(ETIMEDOUT)).
    double idleTimeout = 30;
    // Seconds the handshake may take (failed(ETIMEDOUT)); also bounds a verify hook's answer.
    double handshakeTimeout = 10;
    uint64_t initialMaxData = 1 << 20;
    uint64_t initialMaxStreamDataBidiLocal = 256 * 1024;
    uint64_t initialMaxStreamDataBidiRemote = 256 * 1024;
    uint64_t initialMaxStreamDataUni = 256 * 1024;
    // Streams the peer may open towards us (unidirectional only; it may open no bidirectional ones).
    uint64_t initialMaxStreamsUni = 0;
    // 0: no datagrams are accepted from the peer.
    uint64_t maxDatagramFrameSize = 0;
    // Largest UDP payload sent: 1200 for a connection through a relay or an obfuscating layer,
    // up to 1452 otherwise.
    std::size_t maxUDPPayloadSize = 1452;
    // The clock of every wait the connection makes (handshake deadline, idle timeout, keep-alive,
    // loss recovery, closing, retries) and of its packets' times; never null.
    runtime::Clock* clock = &runtime::Clock::system();
};

// The peer's limits, read once the handshake is done.
struct QuicMetadata {
    uint64_t peerInitialMaxStreamsBidi = 0;
    uint64_t peerMaxDatagramFrameSize = 0;
    std::optional<std::string> negotiatedApplicationProtocol;
};

// One QUIC client connection to one endpoint: one UDP socket, one serial queue, its streams as
// connections. States: setup, waiting(err) (ICMP errors or an unresolved host while the handshake
// goes on), ready (handshake done and the chain accepted), failed(err), cancelled. Handlers and
// completions run on the queue given to start(), never inline, never under a lock.
//
// Letting go of the connection cancels it, and with it every stream taken from it.
class QuicConnection {
public:
    // requiredInterface binds the socket when the endpoint is not a loopback address (a local relay
    // routes by itself).
    static std::shared_ptr<QuicConnection> make(net::Endpoint endpoint, QuicOptions options,
                                                std::optional<net::Interface> requiredInterface = std::nullopt);
    virtual ~QuicConnection() = default;

    using StateHandler = std::function<void(net::ConnectionState)>;
    // Replaces the handler; an empty function clears it.
    virtual void setStateUpdateHandler(StateHandler handler) = 0;
    // Streams the peer opens, unstarted; without a handler they are refused.
    virtual void setNewConnectionHandler(std::function<void(std::shared_ptr<net::Connection>)> handler) = 0;
    // Datagrams from the peer (at most maximumMessageSize bytes each; larger ones are dropped),
    // delivered only while ready.
    virtual void setReceiveHandler(std::size_t maximumMessageSize, std::function<void(Bytes)> handler) = 0;

    virtual void start(runtime::SerialQueue queue) = 0;
    virtual net::ConnectionState state() const = 0;

    enum class StreamKind { bidirectional, unidirectional };
    // A new stream of ours, unstarted; none when the connection is not ready or the peer's stream
    // credit is used up (never waits for more).
    virtual std::shared_ptr<net::Connection> extractConnection(StreamKind kind) = 0;

    // Largest datagram payload that fits a packet now; none before ready, when the peer takes no
    // datagrams, or when not even one byte fits.
    virtual std::optional<std::size_t> maximumDatagramSize() const = 0;
    // Fire and forget: dropped when it does not fit or the connection is not ready.
    virtual void sendDatagram(Bytes payload) = 0;

    virtual std::optional<QuicMetadata> metadata() const = 0;
    // Sends a PING after `seconds` without traffic; 0 turns it off.
    virtual void setKeepAlive(double seconds) = 0;

    // TLS exporter (RFC 8446 section 7.5) of the connection's session; none before the handshake
    // is done or after the connection ended. The completion runs on the connection's queue.
    virtual void exportKeyingMaterial(Bytes label, Bytes context, std::size_t length,
                                      std::function<void(std::optional<Bytes>)> completion) = 0;

    // Idempotent, from any thread: closes with an application CONNECTION_CLOSE ("closed by Muvelo")
    // and ends in exactly one cancelled state; the streams are cancelled with it.
    virtual void cancel() = 0;

    virtual const net::Endpoint& endpoint() const = 0;
    // The address and port its UDP socket sends from; none until the socket is open (a local relay
    // serves only this sender).
    virtual std::optional<net::Endpoint> localEndpoint() const = 0;

    // Quick reads for pools, from any thread, without hopping onto the connection's queue.
    virtual bool hasEnded() const = 0;
    virtual bool isIdle() const = 0;       // ready with no open stream
    virtual bool isSaturated() const = 0;  // ready and no bidirectional stream can be opened now
    virtual std::size_t activeStreamCount() const = 0;
};

// The QUIC stream id of a stream connection; none for any other connection.
std::optional<int64_t> quicStreamID(const net::Connection& connection);

// A QUIC connection used as one connection: its first bidirectional stream carries the bytes. It is
// ready once the handshake is done and the stream is open; it fails with the connection's error or
// the stream's (EAGAIN when the peer allows no stream); cancel closes the whole QUIC connection.
// Sends and receives before ready complete with ENOTCONN.
std::shared_ptr<net::Connection> makeQuicStreamConnection(net::Endpoint endpoint, QuicOptions options,
                                                          std::optional<net::Interface> requiredInterface = std::nullopt);

}  // namespace muvelo::platform::quic
