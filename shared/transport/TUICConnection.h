#pragma once

// The client side of one TUIC version 5 connection, over one QUIC proxy connection: authenticated once
// with a token from the TLS session's exporter, it carries TCP flows as bidirectional streams, each
// opened by a Connect command, and UDP associations, whose datagrams travel as Packet commands in QUIC
// datagrams (native mode, fragmented to the datagram room) or one per unidirectional stream (quic mode).
// A heartbeat keeps a connection that carries something alive. The server never answers the
// authentication: a close right after it, before the server sent anything, is read as a rejection.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Timer.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/TUICOptions.h"
#include "shared/protocols/quic/PooledQUICConnection.h"
#include "shared/transport/QUICProxyConnection.h"
#include "shared/transport/TUICWire.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

class TUICConnection;

// One UDP association. Closing it dissociates it (handlers dropped); it ends, once, when its
// connection ends.
class TUICUDPSession {
public:
    using Receiver = std::function<void(Bytes payload, std::string host, std::uint16_t port)>;
    using EndHandler = std::function<void(std::exception_ptr error)>;

    TUICUDPSession(uint16_t id, std::weak_ptr<TUICConnection> connection) : id_(id), connection_(std::move(connection)) {}

    uint16_t id() const { return id_; }
    void setReceiver(Receiver receiver);
    // Called at once with the end reason when the session has already ended.
    void setEndHandler(EndHandler handler);
    // Never waits for the network; a datagram that cannot be carried is dropped. Throws
    // destinationNameTooLong, the end reason, or connectionClosed("the connection is gone").
    void send(const Bytes& payload, const std::string& host, std::uint16_t port);
    void close();

    // Used by the connection: a Packet of this association; its end (the first reason wins).
    void deliver(TUICPacket packet);
    void end(std::exception_ptr reason);

private:
    const uint16_t id_;
    const std::weak_ptr<TUICConnection> connection_;
    std::mutex lock_;
    TUICDefragmenter defragmenter_;
    Receiver receiver_;
    EndHandler ender_;
    std::exception_ptr endReason_;
};

class TUICConnection : public PooledQUICConnection, public std::enable_shared_from_this<TUICConnection> {
public:
    struct Settings {
        std::string host;
        uint16_t port = 0;
        std::string userID;    // the UUID in its text form
        std::string password;  // a secret
        std::optional<TUICOptions> options;
        ProxyTLSOptions tls;
        std::optional<platform::net::Interface> interface;
        ProxyCodecEnvironment environment;
        // Times the heartbeat and the relay's hops; the system's clock when none.
        platform::runtime::Clock* clock = nullptr;
        // Watches the network under the QUIC connection; none: moves are not noticed.
        std::shared_ptr<NetworkMoveWatcher> moves;
        // Builds the client identity the TLS options name; none: a named identity is unusable.
        std::shared_ptr<TLSClientIdentityCache> identities;
    };

    static constexpr const char* queueLabel = "com.ravik.Muvelo.tuic";
    static constexpr double heartbeatSeconds = 3;
    // A close this soon after the authentication, before anything came from the server, is a rejection.
    static constexpr double rejectionWindowSeconds = 3;
    static constexpr std::size_t tokenLength = 32;
    // The datagram room while the QUIC connection reports none.
    static constexpr int64_t defaultDatagramRoom = 1200;
    // A server stream carries one Packet: never more than the largest one (a 255-byte name and 65,535
    // bytes of payload) is read from it, and only so many are read at once.
    static constexpr std::size_t largestPacket = TUICPacket::headerSize + 1 + 1 + 255 + 2 + 65535;
    static constexpr std::size_t maximumServerStreams = 64;

    // Throws userIDInvalid, passwordMissing, or the QUIC connection's errors of its making.
    static std::shared_ptr<TUICConnection> make(Settings settings, QUICProxyConnection::Sockets sockets);
    // Makes and connects within `timeout` seconds; a failure closes the connection and is thrown.
    static asio::awaitable<std::shared_ptr<TUICConnection>> open(Settings settings, double timeout,
                                                                QUICProxyConnection::Sockets sockets);
    // The QUIC handshake, then the Authenticate command on a stream of its own; nothing is awaited from
    // the server. Throws the QUIC layer's errors, connectionClosed("the TLS session gave no token"), or
    // the close error when no stream could carry the command.
    asio::awaitable<void> connect(double timeout);

    // The 16 bytes of a UUID in its standard text form, spaces and tabs around it allowed.
    static std::optional<std::array<uint8_t, 16>> parseUserID(const std::string& text);

    // A TCP flow to host:port on a stream from openStream(): waits for the stream within `timeout`
    // seconds and sends the Connect command; the destination's bytes simply follow. Throws
    // destinationNameTooLong, or the end reason (else the wait's error) when the wait fails. The
    // stream is cancelled on every failure.
    asio::awaitable<void> requestTCP(std::shared_ptr<platform::net::Connection> stream, std::string host, uint16_t port,
                                     double timeout);

    // A new association; throws as openStream() before ready, or connectionClosed when all 65,535
    // association IDs are in use.
    std::shared_ptr<TUICUDPSession> openUDPSession();

    // The end reason when the connection has ended (a rejection of the credentials among them), else `quicError`.
    std::exception_ptr reportedEndReason(std::exception_ptr quicError) const;
    const std::shared_ptr<QUICProxyConnection>& quic() const { return quic_; }
    const Settings& settings() const { return settings_; }

    // PooledQUICConnection
    bool hasEnded() const override;
    bool isIdle() const override;
    bool isAtStreamLimit() const override;
    std::exception_ptr endError() const override;
    void onEnd(std::function<void(std::exception_ptr)> handler) override;
    // Marks the close as ours, so that it never reads as a rejection.
    void close(std::string reason) override;
    // A counted bidirectional stream, unstarted.
    std::shared_ptr<platform::net::Connection> openStream() override;

    // Used by the sessions.
    void sendUDP(const Bytes& payload, const std::string& host, uint16_t port, uint16_t associationID);
    void releaseSession(uint16_t id);

    TUICConnection(Settings settings, std::array<uint8_t, 16> userID, std::shared_ptr<QUICProxyConnection> quic);

private:
    TUICOptions::UDPRelayMode relayMode() const;
    void throwUnlessReady() const;
    bool sendCommand(Bytes command);
    void authenticate(const std::optional<Bytes>& token);
    void startHeartbeat();
    void heartbeatTick();
    void handleDatagram(const Bytes& datagram);
    void acceptServerStream(std::shared_ptr<platform::net::Connection> stream);
    void readServerStream(std::shared_ptr<platform::net::Connection> stream, std::shared_ptr<Bytes> received);
    void forgetServerStream(const std::shared_ptr<platform::net::Connection>& stream);
    void connectionEnded(std::exception_ptr error);

    const Settings settings_;
    const std::array<uint8_t, 16> userID_;
    const std::shared_ptr<QUICProxyConnection> quic_;

    mutable std::mutex lock_;
    std::map<uint16_t, std::shared_ptr<TUICUDPSession>> sessions_;
    uint16_t nextAssociationID_ = 1;
    uint16_t nextPacketID_ = 0;
    platform::runtime::Timer heartbeat_;
    std::optional<Date> authenticatedAt_;
    bool heardFromServer_ = false;
    std::exception_ptr endReason_;
    std::map<const platform::net::Connection*, std::shared_ptr<platform::net::Connection>> commandStreams_;
    std::map<const platform::net::Connection*, std::shared_ptr<platform::net::Connection>> serverStreams_;
};

} // namespace muvelo
