#include "shared/transport/SOCKS5.h"

#include "platform/net/ConnectionAwait.h"
#include "shared/logging/PubLog.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/transport/ProxyAddressCodec.h"

namespace muvelo {

namespace wire = platform::socks5;

// What the server's method byte means to a client that offered `offeredPassword` beside "none".
enum class SOCKS5MethodChoice { none, password, noAcceptable };

namespace {

SOCKS5MethodChoice socks5MethodChoice(const Bytes& selection, bool offeredPassword, bool haveBoth) {
    const wire::Parsed<uint8_t> chosen = wire::parseMethodSelection(selection);
    if (!chosen.done()) throw SOCKS5Error(SOCKS5Error::Case::invalidResponse);
    switch (chosen.value) {
    case wire::method::none: return SOCKS5MethodChoice::none;
    case wire::method::password: return SOCKS5MethodChoice::password;
    case wire::method::noAcceptable:
        throw SOCKS5Error(haveBoth && offeredPassword ? SOCKS5Error::Case::noAcceptableAuthMethod
                                                      : SOCKS5Error::Case::authenticationRequired);
    default:
        // GSS-API (0x01) and everything else were never offered; going on would skip a sub-negotiation
        // the server expects.
        throw SOCKS5Error(SOCKS5Error::Case::invalidResponse);
    }
}

asio::awaitable<void> socks5Authenticate(platform::net::Connection& connection,
                                         const std::optional<std::string>& username,
                                         const std::optional<std::string>& password) {
    std::optional<Bytes> request = wire::encodePasswordRequest(*username, *password);
    if (!request) throw SOCKS5Error(SOCKS5Error::Case::credentialsTooLong);
    co_await socks5::send(connection, std::move(*request));
    const wire::Parsed<uint8_t> status = wire::parsePasswordStatus(co_await socks5::receiveExactly(connection, 2));
    if (!status.done()) throw SOCKS5Error(SOCKS5Error::Case::invalidResponse);
    if (status.value != 0x00) throw SOCKS5Error(SOCKS5Error::Case::authenticationFailed);
}

// The server's reply, read as the codec asks and never past its end: the stream then stands at what
// the server sent after it. The head comes first: a refusal is `refused` whatever address follows it,
// and a reply cut short by the server is a refusal all the same. A bad address type is `badAddress`.
asio::awaitable<wire::Reply> receiveSOCKS5Reply(platform::net::Connection& connection,
                                                SOCKS5Error (*refused)(SOCKS5Reply), SOCKS5Error::Case badAddress) {
    Bytes received = co_await socks5::receiveExactly(connection, wire::replyHeadSize);
    const wire::Parsed<wire::ReplyHead> head = wire::parseReplyHead(received);
    if (!head.done()) throw SOCKS5Error(SOCKS5Error::Case::invalidResponse);
    if (head.value.code != wire::reply::succeeded) throw refused(*socks5ReplyFromRawValue(head.value.code));
    for (;;) {
        wire::Parsed<wire::Reply> reply = wire::parseReply(received);
        if (reply.done()) co_return std::move(reply.value);
        if (reply.malformed()) throw SOCKS5Error(badAddress);
        Bytes more = co_await socks5::receiveExactly(connection, reply.size - received.size());
        received.insert(received.end(), more.begin(), more.end());
    }
}

} // namespace

std::optional<SOCKS5Reply> socks5ReplyFromRawValue(uint8_t raw) {
    if (raw > 0x08) return std::nullopt;
    return static_cast<SOCKS5Reply>(raw);
}

std::string_view socks5ReplyText(SOCKS5Reply reply) {
    switch (reply) {
    case SOCKS5Reply::succeeded: return "Succeeded";
    case SOCKS5Reply::generalFailure: return "General SOCKS server failure";
    case SOCKS5Reply::connectionNotAllowed: return "Connection not allowed by ruleset";
    case SOCKS5Reply::networkUnreachable: return "Network unreachable";
    case SOCKS5Reply::hostUnreachable: return "Host unreachable";
    case SOCKS5Reply::connectionRefused: return "Connection refused";
    case SOCKS5Reply::ttlExpired: return "TTL expired";
    case SOCKS5Reply::commandNotSupported: return "Command not supported";
    case SOCKS5Reply::addressTypeNotSupported: return "Address type not supported";
    }
    return "";
}

namespace {
std::string socks5CaseText(SOCKS5Error::Case c) {
    using C = SOCKS5Error::Case;
    switch (c) {
    case C::invalidResponse: return "Invalid SOCKS5 response from server";
    case C::noAcceptableAuthMethod: return "No acceptable authentication method";
    case C::authenticationFailed: return "SOCKS5 authentication failed";
    case C::authenticationRequired: return "SOCKS5 proxy requires a username and password";
    case C::unexpectedState: return "Unexpected SOCKS5 state";
    case C::connectionClosed: return "SOCKS5 connection closed unexpectedly";
    case C::timeout: return "SOCKS5 handshake timeout";
    case C::udpRelayAddressInvalid: return "Invalid UDP relay address from server";
    case C::invalidDatagram: return "Invalid SOCKS5 UDP datagram format";
    case C::credentialsTooLong: return "Username or password longer than the 255 bytes SOCKS5 can carry";
    default: return "Unexpected SOCKS5 state";
    }
}
} // namespace

SOCKS5Error::SOCKS5Error(Case errorCase, std::string description) : Error(std::move(description)), case_(errorCase) {}
SOCKS5Error::SOCKS5Error(Case errorCase) : SOCKS5Error(errorCase, socks5CaseText(errorCase)) {}

SOCKS5Error SOCKS5Error::connectionFailed(SOCKS5Reply reply) {
    SOCKS5Error e(Case::connectionFailed, "SOCKS5 connection failed: " + std::string(socks5ReplyText(reply)));
    e.reply_ = reply;
    return e;
}
SOCKS5Error SOCKS5Error::udpAssociateFailed(SOCKS5Reply reply) {
    SOCKS5Error e(Case::udpAssociateFailed, "SOCKS5 UDP ASSOCIATE failed: " + std::string(socks5ReplyText(reply)));
    e.reply_ = reply;
    return e;
}
SOCKS5Error SOCKS5Error::datagramTooLarge(int64_t bytes) {
    SOCKS5Error e(Case::datagramTooLarge, "UDP datagram too large: " + std::to_string(bytes) + " bytes");
    e.count_ = bytes;
    return e;
}
SOCKS5Error SOCKS5Error::domainNameTooLong(int64_t bytes) {
    SOCKS5Error e(Case::domainNameTooLong, "Domain name too long: " + std::to_string(bytes) + " bytes (max 255)");
    e.count_ = bytes;
    return e;
}
SOCKS5Error SOCKS5Error::controlConnectionFailed(std::string text) {
    SOCKS5Error e(Case::controlConnectionFailed, "The UDP ASSOCIATE control connection failed: " + text);
    e.text_ = std::move(text);
    return e;
}
SOCKS5Error SOCKS5Error::linkFailed(std::string text) {
    SOCKS5Error e(Case::linkFailed, "SOCKS5 proxy connection failed during the handshake: " + text);
    e.text_ = std::move(text);
    return e;
}

namespace socks5 {

wire::Address address(std::string_view host) {
    std::optional<wire::Address> address = wire::Address::ofHost(host);
    if (!address) throw SOCKS5Error::domainNameTooLong(static_cast<int64_t>(host.size()));
    return std::move(*address);
}

void appendAddress(std::string_view host, Bytes& out) { address(host).appendTo(out); }

namespace {
[[noreturn]] void rethrowSOCKS5LinkError(const platform::net::NWErrorException& e) {
    if (e.error.domain == platform::net::NWError::Domain::tls && ServerTLSAlert::isKnownStatus(e.error.code))
        throw ServerTLSAlert(e.error.code);
    throw SOCKS5Error::linkFailed(e.error.readableText());
}
} // namespace

Awaitable send(platform::net::Connection& connection, Bytes bytes) {
    std::optional<platform::net::NWErrorException> failure;
    try {
        co_await platform::net::sendContent(connection, std::move(bytes));
    } catch (const platform::net::NWErrorException& e) {
        failure = e;
    }
    if (failure) rethrowSOCKS5LinkError(*failure);
}

AwaitableOf<Bytes> receiveExactly(platform::net::Connection& connection, std::size_t n) {
    std::optional<platform::net::NWErrorException> failure;
    platform::net::ReceivedContent content;
    try {
        content = co_await platform::net::receiveContent(connection, n, n);
    } catch (const platform::net::NWErrorException& e) {
        failure = e;
    }
    if (failure) rethrowSOCKS5LinkError(*failure);
    if (content.data && content.data->size() == n) co_return std::move(*content.data);
    throw SOCKS5Error(content.isComplete ? SOCKS5Error::Case::connectionClosed : SOCKS5Error::Case::invalidResponse);
}

Bytes greeting(bool withCredentials) {
    static constexpr uint8_t both[] = {wire::method::none, wire::method::password};
    return wire::encodeGreeting(std::span<const uint8_t>(both).first(withCredentials ? 2 : 1));
}

} // namespace socks5

SOCKS5Client::SOCKS5Client(std::shared_ptr<platform::net::Connection> connection, std::string targetHost,
                           uint16_t targetPort, std::optional<std::string> username,
                           std::optional<std::string> password)
    : connection_(std::move(connection)), targetHost_(std::move(targetHost)), targetPort_(targetPort),
      username_(std::move(username)), password_(std::move(password)) {}

socks5::Awaitable SOCKS5Client::performHandshake() {
    const PubLog& log = PubLog::proxy();
    log.infoStartingSOCKS5Handshake(targetHost_, targetPort_);
    const bool withCredentials = username_ && password_;
    state_ = SOCKS5State::awaitingAuthMethod;
    // Each message is made before it is awaited: g++ 12 may destroy the temporaries of an awaited
    // statement twice.
    Bytes hello = socks5::greeting(withCredentials);
    co_await socks5::send(*connection_, std::move(hello));
    log.debugSentSOCKS5Greeting();

    Bytes selection = co_await socks5::receiveExactly(*connection_, 2);
    const SOCKS5MethodChoice choice = socks5MethodChoice(selection, withCredentials, withCredentials);
    log.debugServerSelectedAuthMethod(selection[1]);

    if (choice == SOCKS5MethodChoice::password) {
        if (!withCredentials) throw SOCKS5Error(SOCKS5Error::Case::authenticationRequired);
        state_ = SOCKS5State::authenticating;
        co_await socks5Authenticate(*connection_, username_, password_);
        state_ = SOCKS5State::awaitingAuthResult;
        log.debugSOCKS5AuthSucceeded();
    }

    state_ = SOCKS5State::sendingConnect;
    Bytes request = wire::encodeRequest({wire::Command::connect, socks5::address(targetHost_), targetPort_});
    co_await socks5::send(*connection_, std::move(request));
    state_ = SOCKS5State::awaitingConnectResponse;
    log.debugSentSOCKS5Connect(targetHost_, targetPort_);

    co_await receiveSOCKS5Reply(*connection_, &SOCKS5Error::connectionFailed, SOCKS5Error::Case::invalidResponse);
    log.debugSOCKS5ConnectSucceeded();
    state_ = SOCKS5State::established;
    log.infoSOCKS5HandshakeCompleted();
}

// ---- UDP association ----

SOCKS5UDPAssociator::SOCKS5UDPAssociator(std::shared_ptr<platform::net::Connection> controlConnection,
                                         std::string proxyHost, std::optional<std::string> username,
                                         std::optional<std::string> password)
    : controlConnection_(std::move(controlConnection)), proxyHost_(std::move(proxyHost)),
      username_(std::move(username)), password_(std::move(password)) {}

socks5::AwaitableOf<UDPRelayEndpoint> SOCKS5UDPAssociator::associate() {
    const PubLog& log = PubLog::proxy();
    platform::net::Connection& control = *controlConnection_;
    const bool withCredentials = username_ && password_;
    // Each message is made before it is awaited: g++ 12 may destroy the temporaries of an awaited
    // statement twice.
    Bytes hello = socks5::greeting(withCredentials);
    co_await socks5::send(control, std::move(hello));
    Bytes selection = co_await socks5::receiveExactly(control, 2);
    if (socks5MethodChoice(selection, withCredentials, withCredentials) == SOCKS5MethodChoice::password) {
        if (!withCredentials) throw SOCKS5Error(SOCKS5Error::Case::authenticationRequired);
        co_await socks5Authenticate(control, username_, password_);
    }
    // The client's own address is not known before its first datagram: 0.0.0.0, port 0.
    Bytes request = wire::encodeRequest({wire::Command::udpAssociate, wire::Address{}, 0});
    co_await socks5::send(control, std::move(request));
    log.debugSentUDPAssociate();

    const wire::Reply reply = co_await receiveSOCKS5Reply(control, &SOCKS5Error::udpAssociateFailed,
                                                          SOCKS5Error::Case::udpRelayAddressInvalid);
    const DecodedProxyAddress decoded = describeProxyAddress(reply.bound);
    // A relay name that is not UTF-8 names no host; an empty host would be dialled as some default.
    if (!decoded.validText || decoded.host.empty()) throw SOCKS5Error(SOCKS5Error::Case::udpRelayAddressInvalid);
    const uint16_t port = reply.port;
    std::string host = decoded.host;
    if (host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0") {
        log.debug("Relay address is " + host + ", using proxy host: " + proxyHost_);
        host = proxyHost_;
    }
    log.infoUDPAssociateSucceeded(host, port);
    co_return UDPRelayEndpoint{std::move(host), port};
}

Bytes SOCKS5UDPRelayCodec::encapsulate(const Bytes& payload, std::string_view host, uint16_t port) {
    Bytes datagram = wire::encodeDatagramHeader(socks5::address(host), port);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    if (datagram.size() > maximumDatagram) throw SOCKS5Error::datagramTooLarge(static_cast<int64_t>(datagram.size()));
    return datagram;
}

SOCKS5UDPRelayCodec::Decapsulated SOCKS5UDPRelayCodec::decapsulate(const Bytes& datagram) {
    const SOCKS5Error invalid(SOCKS5Error::Case::invalidDatagram);
    if (datagram.size() < 10) throw invalid;
    const wire::Parsed<wire::DatagramHeader> header = wire::parseDatagramHeader(datagram);
    // A datagram without payload is refused as well.
    if (!header.done() || header.size >= datagram.size()) throw invalid;
    return {Bytes(datagram.begin() + static_cast<std::ptrdiff_t>(header.size), datagram.end()),
            describeProxyAddress(header.value.address).host, header.value.port};
}

} // namespace muvelo
