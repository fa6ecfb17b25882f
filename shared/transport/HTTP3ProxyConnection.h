#pragma once

// The HTTP/3 client connection to one proxy server (RFC 9114), over one QUIC proxy connection. It carries
// TCP tunnels by CONNECT, each a request stream handed to a local loopback connection, and UDP by MASQUE
// CONNECT-UDP (RFC 9298) with HTTP datagrams (RFC 9297): a MASQUEUDPSession carries one flow's datagrams
// to any number of destinations, each (session, host, port) over a CONNECT-UDP stream of its own opened by
// its first datagram. Datagrams leave as QUIC datagrams; they come back as QUIC datagrams or as DATAGRAM
// capsules on the stream. QPACK without a dynamic table; the server's control and QPACK streams are read
// and left uninterpreted.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Timer.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/HTTP2ProxyOptions.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/protocols/http3/HTTP3RequestStream.h"
#include "shared/protocols/http3/HTTPCapsule.h"
#include "shared/protocols/quic/PooledQUICConnection.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/QUICProxyConnection.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace muvelo {

class HTTP3ProxyConnection;

// One UDP flow's datagrams through an HTTP/3 proxy. Closing it only detaches it (handlers cleared,
// destinations released); it ends when its connection ends, when the server shows it carries no UDP
// (every session of the connection), or when one of its destinations fails authentication.
class MASQUEUDPSession : public std::enable_shared_from_this<MASQUEUDPSession> {
public:
    using Receiver = std::function<void(Bytes payload, std::string host, std::uint16_t port)>;
    using EndHandler = std::function<void(std::exception_ptr error)>;

    // The most a CONNECT-UDP datagram carries.
    static constexpr std::size_t maximumPayload = 65527;

    explicit MASQUEUDPSession(std::weak_ptr<HTTP3ProxyConnection> connection) : connection_(std::move(connection)) {}

    void setReceiver(Receiver receiver);
    // Called at once with the end reason when the session has already ended.
    void setEndHandler(EndHandler handler);
    // Never waits for the network. Throws datagramTooLarge over the limit, the end reason, or
    // connectionClosed("the connection is gone"); after close the datagram is dropped quietly.
    void send(const Bytes& payload, const std::string& host, std::uint16_t port);
    void close();
    // The first reason wins; the end handler is called with it, outside the lock.
    void end(std::exception_ptr reason);

    Receiver receiver() const;
    std::exception_ptr endReason() const;

private:
    const std::weak_ptr<HTTP3ProxyConnection> connection_;
    mutable std::mutex lock_;
    Receiver receiver_;
    EndHandler ender_;
    std::exception_ptr endReason_;
};

class HTTP3ProxyConnection : public PooledQUICConnection, public std::enable_shared_from_this<HTTP3ProxyConnection> {
public:
    struct Settings {
        std::string host;
        uint16_t port = 0;
        std::optional<std::string> username;
        std::optional<std::string> password;
        // Only its extra headers are used, on CONNECT requests.
        std::optional<HTTP2ProxyOptions> options;
        bool sendsUserAgent = false;
        // Announces HTTP datagrams, sweeps idle destinations, and makes UDP sessions.
        bool carriesUDP = false;
        ProxyTLSOptions tls;
        std::optional<platform::net::Interface> interface;
        std::optional<QUICProxyConnection::Hopping> hopping;
        std::function<void(std::string)> log;
        // Its clock dates the use of destinations.
        ProxyCodecEnvironment environment;
        // Times the sweeper and the relay's hops; the system's clock when none.
        platform::runtime::Clock* clock = nullptr;
        // Watches the network under the QUIC connection; none: moves are not noticed.
        std::shared_ptr<NetworkMoveWatcher> moves;
        // Builds the client identity the TLS options name; none: a named identity is unusable.
        std::shared_ptr<TLSClientIdentityCache> identities;
    };

    static constexpr const char* queueLabel = "com.ravik.Muvelo.http3";
    // The CONNECT-UDP exchange of a destination has this long, whatever the flow's timeout.
    static constexpr double connectUDPSeconds = 10;
    // Datagrams that wait for a destination's stream.
    static constexpr std::size_t maximumQueued = 8;
    static constexpr double sweepSeconds = 15;
    static constexpr double destinationIdleSeconds = 60;

    // Connects within `timeout` seconds and writes the control stream. A failure closes the QUIC
    // connection with "closed by Muvelo" and is thrown: the QUIC layer's errors, handshakeTimedOut.
    static asio::awaitable<std::shared_ptr<HTTP3ProxyConnection>> open(Settings settings, double timeout,
                                                                      QUICProxyConnection::Sockets sockets);

    // A CONNECT tunnel to host:port on a stream from openStream(), within `timeout` seconds for the
    // stream, the answer and the local hand-over together; returns the local connection that carries it.
    // Errors: HTTP2ConnectError (timedOut, refusals), HTTP3ProxyError, the stream wait's. The stream is
    // cancelled on every failure.
    asio::awaitable<std::shared_ptr<platform::net::Connection>> openRequestStream(
        std::shared_ptr<platform::net::Connection> stream, std::string host, uint16_t port, double timeout,
        std::shared_ptr<ProxyLayerRecord> record);

    // A new UDP session; throws udpNotSupported without carriesUDP or once the server showed it carries
    // none, connectionClosed("not connected") before ready, the end error after.
    std::shared_ptr<MASQUEUDPSession> openUDPSession();

    // The request heads, in their wire order.
    std::vector<HTTP3HeaderField> connectRequest(const std::string& host, uint16_t port) const;
    std::vector<HTTP3HeaderField> connectUDPRequest(const std::string& host, uint16_t port) const;
    // Throws the HTTP2ConnectError of an answer that is no success.
    void checkAnswer(const std::vector<HTTP3HeaderField>& answer) const;

    const std::shared_ptr<QUICProxyConnection>& quic() const { return quic_; }
    const Settings& settings() const { return settings_; }

    // PooledQUICConnection
    bool hasEnded() const override;
    bool isIdle() const override;
    bool isAtStreamLimit() const override;
    std::exception_ptr endError() const override;
    void onEnd(std::function<void(std::exception_ptr)> handler) override;
    void close(std::string reason) override;
    // A counted bidirectional stream, unstarted; connectionClosed("no stream left on the connection") when
    // the peer's credit is used up.
    std::shared_ptr<platform::net::Connection> openStream() override;

    HTTP3ProxyConnection(Settings settings, std::shared_ptr<QUICProxyConnection> quic);

    // Used by the sessions, on the QUIC queue.
    void sendDatagram(const std::shared_ptr<MASQUEUDPSession>& session, Bytes payload, std::string host, uint16_t port);
    void releaseSession(const MASQUEUDPSession* session);
    // For tests: one pass of the idle sweep, on the QUIC queue.
    void sweepDestinations();

private:
    struct Destination;
    struct CapsuleStream;
    using DestinationKey = std::tuple<const MASQUEUDPSession*, std::string, uint16_t>;
    enum class DatagramSupport { unknown, room, none };

    void writeControlStream();
    void connectionEnded(std::exception_ptr error);
    bool isCurrent(const std::shared_ptr<Destination>& destination) const;
    std::shared_ptr<Destination> openDestination(const std::shared_ptr<MASQUEUDPSession>& session, DestinationKey key);
    static asio::awaitable<void> exchange(std::shared_ptr<HTTP3ProxyConnection> self,
                                          std::shared_ptr<Destination> destination,
                                          std::shared_ptr<HTTP3RequestStream> request);
    bool settleDatagramSupport();
    void destinationOpened(const std::shared_ptr<Destination>& destination, uint64_t streamID);
    void destinationFailed(const std::shared_ptr<Destination>& destination, std::exception_ptr error);
    void sendHTTPDatagram(const Bytes& payload, uint64_t streamID);
    void routeDatagram(const Bytes& datagram);
    void deliverToSession(Destination& destination, Bytes payload);
    void forgetDestination(const std::shared_ptr<Destination>& destination);
    void endSessions(std::exception_ptr error);
    void startSweeper();

    const Settings settings_;
    const std::shared_ptr<QUICProxyConnection> quic_;

    // On the QUIC queue only.
    std::shared_ptr<platform::net::Connection> control_;
    std::map<const MASQUEUDPSession*, std::shared_ptr<MASQUEUDPSession>> sessions_;
    std::map<DestinationKey, std::shared_ptr<Destination>> destinations_;
    std::map<uint64_t, std::shared_ptr<Destination>> routes_;
    DatagramSupport datagramSupport_ = DatagramSupport::unknown;
    platform::runtime::Timer sweeper_;
    // Read by the pool from its own thread.
    std::atomic<std::size_t> sessionCount_{0};
    std::atomic<bool> refusesUDP_{false};
};

} // namespace muvelo
