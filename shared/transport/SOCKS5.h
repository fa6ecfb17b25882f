#pragma once

// The client side of the SOCKS version 5 handshake (RFC 1928 with RFC 1929 username/password) on an open
// stream to a SOCKS5 server, the UDP association (UDP ASSOCIATE, its relay connection and the datagram
// header), and the vocabulary they share.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/socks5/SOCKS5Wire.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace muvelo {

class TLSClientIdentityCache;

namespace platform::net {
class Connection;
}
struct ProxyProfileDTO;

// The REP field of a SOCKS5 reply.
enum class SOCKS5Reply : uint8_t {
    succeeded = 0x00,
    generalFailure = 0x01,
    connectionNotAllowed = 0x02,
    networkUnreachable = 0x03,
    hostUnreachable = 0x04,
    connectionRefused = 0x05,
    ttlExpired = 0x06,
    commandNotSupported = 0x07,
    addressTypeNotSupported = 0x08,
};
std::optional<SOCKS5Reply> socks5ReplyFromRawValue(uint8_t raw);
std::string_view socks5ReplyText(SOCKS5Reply reply);

class SOCKS5Error : public Error {
public:
    enum class Case {
        connectionFailed,
        udpAssociateFailed,
        datagramTooLarge,
        domainNameTooLong,
        controlConnectionFailed,
        linkFailed,
        invalidResponse,
        noAcceptableAuthMethod,
        authenticationFailed,
        authenticationRequired,
        unexpectedState,
        connectionClosed,
        timeout,
        udpRelayAddressInvalid,
        invalidDatagram,
        credentialsTooLong,
    };

    static SOCKS5Error connectionFailed(SOCKS5Reply reply);
    static SOCKS5Error udpAssociateFailed(SOCKS5Reply reply);
    static SOCKS5Error datagramTooLarge(int64_t bytes);
    static SOCKS5Error domainNameTooLong(int64_t bytes);
    static SOCKS5Error controlConnectionFailed(std::string text);
    static SOCKS5Error linkFailed(std::string text);
    explicit SOCKS5Error(Case errorCase);  // the cases without a payload

    Case errorCase() const noexcept { return case_; }
    std::optional<SOCKS5Reply> reply() const noexcept { return reply_; }
    int64_t count() const noexcept { return count_; }
    const std::string& text() const noexcept { return text_; }

private:
    SOCKS5Error(Case errorCase, std::string description);
    Case case_;
    std::optional<SOCKS5Reply> reply_;
    int64_t count_ = 0;
    std::string text_;
};

enum class SOCKS5State {
    failed,
    initial,
    awaitingAuthMethod,
    authenticating,
    awaitingAuthResult,
    sendingConnect,
    awaitingConnectResponse,
    established,
};

namespace socks5 {
using Awaitable = asio::awaitable<void>;
template <class T>
using AwaitableOf = asio::awaitable<T>;

// The wire address of `host`; throws domainNameTooLong when the host is a name over 255 UTF-8 bytes.
platform::socks5::Address address(std::string_view host);
// Appends the address type byte and address of `host`; throws domainNameTooLong and leaves `out` as it
// was when the host is a name over 255 UTF-8 bytes.
void appendAddress(std::string_view host, Bytes& out);

// One complete message in the default context; transport errors become ServerTLSAlert or linkFailed.
Awaitable send(platform::net::Connection& connection, Bytes bytes);
// Exactly n bytes; fewer at the end of the stream is connectionClosed, another length invalidResponse.
AwaitableOf<Bytes> receiveExactly(platform::net::Connection& connection, std::size_t n);

// The greeting: no authentication, and username/password when both are present.
Bytes greeting(bool withCredentials);
} // namespace socks5

class SOCKS5Client {
public:
    SOCKS5Client(std::shared_ptr<platform::net::Connection> connection, std::string targetHost, uint16_t targetPort,
                 std::optional<std::string> username, std::optional<std::string> password);

    // The whole exchange; on return the stream stands right after the server's reply. Throws SOCKS5Error
    // or ServerTLSAlert; never cancels the connection.
    socks5::Awaitable performHandshake();

    SOCKS5State state() const noexcept { return state_; }

private:
    std::shared_ptr<platform::net::Connection> connection_;
    std::string targetHost_;
    uint16_t targetPort_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
    SOCKS5State state_ = SOCKS5State::initial;
};

// The relay address of one association.
struct UDPRelayEndpoint {
    std::string host;
    uint16_t port = 0;
    friend bool operator==(const UDPRelayEndpoint&, const UDPRelayEndpoint&) = default;

    // A UDP connection to the relay, on the control connection's interface, ready. Its socket is on
    // the event loop of `home` and its completions on `home` when given, else on a loop and a queue
    // of its own. Throws SOCKS5Error timeout or connectionClosed, or the cancellation error; it has
    // been cancelled then.
    socks5::AwaitableOf<std::shared_ptr<platform::net::Connection>> openSOCKS5(
        const platform::net::Connection& controlConnection,
        std::optional<platform::runtime::SerialQueue> home = std::nullopt) const;
};

class SOCKS5UDPAssociator {
public:
    struct Association {
        std::shared_ptr<platform::net::Connection> controlConnection;
        UDPRelayEndpoint relay;
    };

    SOCKS5UDPAssociator(std::shared_ptr<platform::net::Connection> controlConnection, std::string proxyHost,
                        std::optional<std::string> username, std::optional<std::string> password);

    // Opens the control connection to the profile's server and runs UDP ASSOCIATE on it, within 30
    // seconds each; the control connection is the caller's afterwards and ends the association. A TLS
    // control connection builds its client identity through `identities`.
    static socks5::AwaitableOf<Association> open(ProxyProfileDTO profile,
                                                 std::shared_ptr<TLSClientIdentityCache> identities);

    socks5::AwaitableOf<UDPRelayEndpoint> associate();

private:
    std::shared_ptr<platform::net::Connection> controlConnection_;
    std::string proxyHost_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
};

// The SOCKS5 UDP request header around each datagram on the relay connection.
struct SOCKS5UDPRelayCodec {
    static constexpr std::size_t maximumDatagram = 1472;

    struct Decapsulated {
        Bytes payload;
        std::string host;
        uint16_t port = 0;
        friend bool operator==(const Decapsulated&, const Decapsulated&) = default;
    };

    // Throws domainNameTooLong or datagramTooLarge.
    static Bytes encapsulate(const Bytes& payload, std::string_view host, uint16_t port);
    // Throws invalidDatagram, also for a fragment: fragments are never reassembled, so they are dropped.
    static Decapsulated decapsulate(const Bytes& datagram);
};

} // namespace muvelo
