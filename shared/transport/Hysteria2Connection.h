#pragma once

// One authenticated Hysteria 2 client connection to a proxy server, over one QUIC proxy connection (with
// port hopping and packet obfuscation through the local relay when the options ask for them). It
// authenticates once with an HTTP/3 request, then carries any number of TCP flows, one bidirectional
// stream each, and any number of UDP sessions, whose messages travel as QUIC datagrams, cut into
// fragments when they do not fit one.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/net/Connection.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/Hysteria2Options.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/protocols/hysteria2/Hysteria2Wire.h"
#include "shared/protocols/quic/PooledQUICConnection.h"
#include "shared/transport/QUICProxyConnection.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

class Hysteria2Connection;

// One UDP flow's messages to any number of destinations. Closing it only detaches it (unregistered,
// handlers dropped); it ends, once, when its connection ends.
class Hysteria2UDPSession {
public:
    using Receiver = std::function<void(Bytes payload, std::string host, std::uint16_t port)>;
    using EndHandler = std::function<void(std::exception_ptr error)>;

    // The most a server takes: the message's header and payload.
    static constexpr int64_t largestMessage = 4096;

    Hysteria2UDPSession(uint32_t id, std::weak_ptr<Hysteria2Connection> connection)
        : id_(id), connection_(std::move(connection)) {}

    uint32_t id() const { return id_; }
    void setReceiver(Receiver receiver);
    // Called at once with the end reason when the session has already ended.
    void setEndHandler(EndHandler handler);
    // Never waits for the network. Throws datagramTooLarge over 4,096 bytes, the end reason, or
    // connectionClosed("the connection is gone").
    void send(const Bytes& payload, const std::string& host, std::uint16_t port);
    void close();

    // Used by the connection: a message of this session; its end (the first reason wins).
    void receive(Hysteria2UDPMessage message);
    void end(std::exception_ptr reason);

private:
    const uint32_t id_;
    const std::weak_ptr<Hysteria2Connection> connection_;
    std::mutex lock_;
    Hysteria2Defragmenter defragmenter_;
    Receiver receiver_;
    EndHandler ender_;
    std::exception_ptr endReason_;
};

class Hysteria2Connection : public PooledQUICConnection, public std::enable_shared_from_this<Hysteria2Connection> {
public:
    struct Settings {
        std::string host;
        uint16_t port = 0;
        std::string password;  // a secret
        std::optional<Hysteria2Options> options;
        ProxyTLSOptions tls;
        std::optional<platform::net::Interface> interface;
        ProxyCodecEnvironment environment;
        // Times the relay's hops; the system's clock when none.
        platform::runtime::Clock* clock = nullptr;
        // Watches the network under the QUIC connection; none: moves are not noticed.
        std::shared_ptr<NetworkMoveWatcher> moves;
        // Builds the client identity the TLS options name; none: a named identity is unusable.
        std::shared_ptr<TLSClientIdentityCache> identities;
    };

    static constexpr const char* queueLabel = "com.ravik.Muvelo.hysteria2";
    // The datagram room when the QUIC connection reports none, and what salamander takes off it.
    static constexpr int64_t defaultDatagramRoom = 1197;
    static constexpr int64_t salamanderOverhead = 8;
    // The auth reply stream is read this much at a time, and no more than this in all before its head.
    static constexpr std::size_t authReadSize = 65536;
    static constexpr std::size_t largestAuthReply = 65536;

    // Throws passwordMissing, or the QUIC connection's errors of its making (an unusable obfuscation).
    static std::shared_ptr<Hysteria2Connection> make(Settings settings, QUICProxyConnection::Sockets sockets);
    // Connects and authenticates within `timeout` seconds. A failed opening closes the QUIC connection
    // with "closed by Muvelo" and throws: the QUIC layer's errors, authenticationFailed(status),
    // malformedReply, connectionClosed.
    static asio::awaitable<std::shared_ptr<Hysteria2Connection>> open(Settings settings, double timeout,
                                                                     QUICProxyConnection::Sockets sockets);

    // A TCP flow to host:port on a stream from openStream(): waits for the stream, sends the TCP request
    // and reads the response, all within `timeout` seconds; no byte after the response is read. Throws
    // the request's QUICWireError, the stream wait's errors, malformedReply ("no response to the TCP
    // request", "the TCP response: ..."), connectionClosed, destinationRefused(message). The stream is
    // cancelled on every failure.
    asio::awaitable<void> requestTCP(std::shared_ptr<platform::net::Connection> stream, std::string host, uint16_t port,
                                     double timeout);
    // Reads the TCP response at the head of `stream`, `buffer` holding what was read of it already;
    // each receive asks for exactly the bytes still missing.
    using ResponseCompletion = std::function<void(std::exception_ptr, std::optional<Hysteria2TCPResponse::Parsed>)>;
    void readTCPResponse(std::shared_ptr<platform::net::Connection> stream, Bytes buffer, ResponseCompletion completion);
    static std::exception_ptr tcpResponseTimeout();

    // A new registered session; throws udpUnavailable when the server relays no UDP,
    // connectionClosed("not connected") before ready, the end error after.
    std::shared_ptr<Hysteria2UDPSession> openUDPSession();
    // The server's answer to the password, once the connection is open.
    std::optional<Hysteria2Auth::Reply> authReply() const;

    const std::shared_ptr<QUICProxyConnection>& quic() const { return quic_; }
    const Settings& settings() const { return settings_; }

    // PooledQUICConnection
    bool hasEnded() const override;
    bool isIdle() const override;
    bool isAtStreamLimit() const override;
    std::exception_ptr endError() const override;
    void onEnd(std::function<void(std::exception_ptr)> handler) override;
    void close(std::string reason) override;
    // A counted bidirectional stream, unstarted; connectionClosed("no stream left on the connection")
    // when the peer's credit is used up.
    std::shared_ptr<platform::net::Connection> openStream() override;

    // Used by the sessions.
    void sendMessage(Hysteria2UDPMessage message);
    void releaseSession(uint32_t id);

    Hysteria2Connection(Settings settings, std::shared_ptr<QUICProxyConnection> quic);

private:
    asio::awaitable<void> authenticate(double timeout);
    void routeDatagram(const Bytes& datagram);
    void connectionEnded(std::exception_ptr error);
    void throwUnlessReady() const;
    bool usesSalamander() const;

    const Settings settings_;
    const std::shared_ptr<QUICProxyConnection> quic_;

    mutable std::mutex lock_;
    std::shared_ptr<platform::net::Connection> control_;
    std::map<uint32_t, std::shared_ptr<Hysteria2UDPSession>> sessions_;
    uint32_t nextSessionID_ = 1;
    std::optional<Hysteria2Auth::Reply> authReply_;
};

} // namespace muvelo
