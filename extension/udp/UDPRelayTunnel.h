#pragma once

// A proxy's UDP relay as the datagram pump writes to and reads from it: a connection to the proxy with
// the codec that frames each datagram for the proxy's protocol, or a UDP session multiplexed over a
// pooled connection; and the builder that opens one for a proxy.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/transport/ConnectionSupportTypes.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

// One datagram as a relay returns it: the payload and where the proxy says it came from.
struct RelayedDatagram {
    Bytes payload;
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const RelayedDatagram&, const RelayedDatagram&) = default;
};

class UDPRelayCodec {
public:
    virtual ~UDPRelayCodec() = default;
    // One relay message carrying the payload to the destination; throws when they cannot be framed.
    virtual Bytes encapsulate(const Bytes& payload, const std::string& host, std::uint16_t port) = 0;
    // Throws when the relay message is malformed.
    virtual RelayedDatagram decapsulate(const Bytes& message) = 0;
};

// The SOCKS5 UDP request header around each datagram.
class SOCKS5RelayCodec final : public UDPRelayCodec {
public:
    Bytes encapsulate(const Bytes& payload, const std::string& host, std::uint16_t port) override;
    RelayedDatagram decapsulate(const Bytes& message) override;
};

class MultiplexedUDPSession {
public:
    using Receiver = std::function<void(Bytes payload, std::string host, std::uint16_t port)>;
    using EndHandler = std::function<void(std::exception_ptr error)>;
    virtual ~MultiplexedUDPSession() = default;
    virtual void setReceiver(Receiver receiver) = 0;
    virtual void setEndHandler(EndHandler handler) = 0;
    // Throws when the datagram cannot be sent.
    virtual void send(const Bytes& payload, const std::string& host, std::uint16_t port) = 0;
    virtual void close() = 0;
};

// One built relay. Exactly one of `connection` (with `codec`) and `session` is set.
struct UDPRelayTunnel {
    UUID id = UUID::random();
    std::shared_ptr<platform::net::Connection> connection;
    std::shared_ptr<UDPRelayCodec> codec;
    std::shared_ptr<MultiplexedUDPSession> session;
    // The TCP connection whose life keeps the relay alive (SOCKS5).
    std::shared_ptr<platform::net::Connection> control;
    // The datagrams travel inside a stream to the proxy.
    bool isStream = false;

    // Cancels the control connection and the relay connection, or closes the session.
    void end() const;

    // The tunnel as the handlers installed on its own connections and session hold it: strong
    // references there would keep each of them alive through its own handlers.
    struct Weak {
        UUID id;
        std::weak_ptr<platform::net::Connection> connection;
        std::shared_ptr<UDPRelayCodec> codec;
        std::weak_ptr<MultiplexedUDPSession> session;
        std::weak_ptr<platform::net::Connection> control;
        bool isStream = false;
        // None once the relay's connection or session is gone.
        std::optional<UDPRelayTunnel> lock() const;
    };
    Weak weak() const { return {id, connection, codec, session, control, isStream}; }
};

// A datagram on its way to a relay.
struct RelayDatagram {
    Bytes datagram;
    std::string destHost;
    std::uint16_t destPort = 0;
    // The app sent it to port 53.
    bool isDNS = false;
};

class UDPRelayBuilder {
public:
    virtual ~UDPRelayBuilder() = default;
    // A ready relay for the proxy; `first` names the destination for kinds that open per destination,
    // `bundleID` begins the lines the build writes. A relay over a UDP socket of its own is made on the
    // event loop of `home` (the queue its user runs on) and completes there, so that each reply reaches
    // that queue with no hand-off between loops; without it, on a loop of its own. Throws the build's error.
    virtual asio::awaitable<UDPRelayTunnel> build(const ProxyProfileDTO& proxy, const UDPRelayKey& key,
                                                  const RelayDatagram& first, const std::string& bundleID,
                                                  const std::optional<platform::runtime::SerialQueue>& home) = 0;
    // A session relay it built ended before any answer: when the error says the server relays no UDP
    // (a session learns it only from its first destination), the proxy is marked as the build marks
    // it. Nothing by default.
    virtual asio::awaitable<void> sessionEndedUnanswered(const ProxyProfileDTO& /*proxy*/, std::exception_ptr /*error*/,
                                                         const std::string& /*bundleID*/) {
        co_return;
    }
};

} // namespace muvelo
