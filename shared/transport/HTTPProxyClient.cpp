#include "shared/transport/HTTPProxyClient.h"

#include "platform/net/Connection.h"
#include "shared/logging/PubLog.h"
#include "shared/network/ServerTLSAlert.h"
#include "shared/runtime/QUICAwait.h"
#include "shared/runtime/UTF8Text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace muvelo {

namespace net = platform::net;

namespace {

std::string httpProxyCaseText(HTTPProxyError::Case c) {
    using C = HTTPProxyError::Case;
    switch (c) {
    case C::invalidResponse: return "Invalid HTTP proxy response";
    case C::authenticationRequired: return "HTTP proxy requires authentication";
    case C::authenticationFailed: return "HTTP proxy authentication failed";
    case C::connectionClosed: return "HTTP proxy connection closed unexpectedly";
    case C::timeout: return "HTTP proxy handshake timeout";
    case C::invalidStatusLine: return "Invalid HTTP status line";
    default: return "Invalid HTTP proxy response";
    }
}

std::exception_ptr httpProxyLinkError(const net::NWError& error) {
    if (error.domain == net::NWError::Domain::tls && ServerTLSAlert::isKnownStatus(error.code))
        return std::make_exception_ptr(ServerTLSAlert(error.code));
    return std::make_exception_ptr(HTTPProxyError::linkFailed(error.readableText()));
}

constexpr std::size_t httpProxyChunk = 4096;
constexpr std::size_t httpProxyHeadLimit = 16383;

} // namespace

HTTPProxyError::HTTPProxyError(Case errorCase, std::string description)
    : Error(std::move(description)), case_(errorCase) {}
HTTPProxyError::HTTPProxyError(Case errorCase) : HTTPProxyError(errorCase, httpProxyCaseText(errorCase)) {}

HTTPProxyError HTTPProxyError::connectionFailed(int64_t statusCode, std::string reason) {
    HTTPProxyError e(Case::connectionFailed,
                     "HTTP proxy connection failed: " + std::to_string(statusCode) + " " + reason);
    e.statusCode_ = statusCode;
    e.text_ = std::move(reason);
    return e;
}

HTTPProxyError HTTPProxyError::linkFailed(std::string text) {
    HTTPProxyError e(Case::linkFailed, "HTTP proxy connection failed during the handshake: " + text);
    e.text_ = std::move(text);
    return e;
}

HTTPProxyClient::HTTPProxyClient(std::shared_ptr<net::Connection> connection, std::string targetHost,
                                 uint16_t targetPort, std::optional<std::string> username,
                                 std::optional<std::string> password, platform::runtime::Clock& clock)
    : connection_(std::move(connection)), clock_(clock), targetHost_(std::move(targetHost)), targetPort_(targetPort),
      username_(std::move(username)), password_(std::move(password)) {}

Bytes HTTPProxyClient::makeConnectRequest(std::string_view targetHost, uint16_t targetPort,
                                          const std::optional<std::string>& username,
                                          const std::optional<std::string>& password) {
    unsigned char v6[16];
    const std::string host(targetHost);
    const std::string authority = inet_pton(AF_INET6, host.c_str(), v6) == 1
                                      ? "[" + host + "]:" + std::to_string(targetPort)
                                      : host + ":" + std::to_string(targetPort);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (username && password) {
        const std::string credentials = *username + ":" + *password;
        request += "Proxy-Authorization: Basic " +
                   base64Encoded(reinterpret_cast<const uint8_t*>(credentials.data()), credentials.size()) + "\r\n";
    }
    request += "Proxy-Connection: keep-alive\r\nUser-Agent: Muvelo/1.0\r\n\r\n";
    return Bytes(request.begin(), request.end());
}

asio::awaitable<void> HTTPProxyClient::send(Bytes bytes, std::shared_ptr<net::Connection> connection, double timeout,
                                            platform::runtime::Clock& clock) {
    std::function<std::exception_ptr()> onTimeout = [] {
        return std::make_exception_ptr(HTTPProxyError(HTTPProxyError::Case::timeout));
    };
    std::function<void()> onAbandon = [] {};
    auto shared = std::make_shared<Bytes>(std::move(bytes));
    std::function<void(QUICAwait::Settle<void>)> body = [connection, shared](QUICAwait::Settle<void> settle) {
        connection->send(std::move(*shared), net::ContentContext::defaultMessage, true,
                         [settle](std::optional<net::NWError> error) {
                             if (error) settle.throwing(httpProxyLinkError(*error));
                             else settle.returning();
                         });
    };
    co_await QUICAwait::first<void>(platform::runtime::Seconds(timeout), std::move(onTimeout), std::move(onAbandon),
                                    std::move(body), clock);
}

asio::awaitable<Bytes> HTTPProxyClient::receiveChunk(std::shared_ptr<net::Connection> connection, double timeout,
                                                     platform::runtime::Clock& clock) {
    std::function<std::exception_ptr()> onTimeout = [] {
        return std::make_exception_ptr(HTTPProxyError(HTTPProxyError::Case::timeout));
    };
    std::function<void()> onAbandon = [] {};
    std::function<void(QUICAwait::Settle<Bytes>)> body = [connection](QUICAwait::Settle<Bytes> settle) {
        connection->receive(1, httpProxyChunk, [settle](std::optional<Bytes> data, std::optional<net::ContentContext>,
                                                       bool, std::optional<net::NWError> error) {
            if (error) settle.throwing(httpProxyLinkError(*error));
            else settle.returning(data ? std::move(*data) : Bytes());
        });
    };
    co_return co_await QUICAwait::first<Bytes>(platform::runtime::Seconds(timeout), std::move(onTimeout),
                                               std::move(onAbandon), std::move(body), clock);
}

asio::awaitable<HTTPProxyClient::ResponseHead> HTTPProxyClient::readResponseHead(
    std::shared_ptr<net::Connection> connection, double timeout, platform::runtime::Clock& clock) {
    static constexpr std::string_view marker = "\r\n\r\n";
    Bytes buffer;
    for (;;) {
        Bytes chunk = co_await receiveChunk(connection, timeout, clock);
        if (chunk.empty()) throw HTTPProxyError(HTTPProxyError::Case::connectionClosed);
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        auto end = std::search(buffer.begin(), buffer.end(), marker.begin(), marker.end());
        if (end != buffer.end()) {
            const std::size_t headLength = static_cast<std::size_t>(end - buffer.begin()) + marker.size();
            std::optional<std::string> head = decodeUTF8(std::span<const uint8_t>(buffer.data(), headLength));
            if (!head) throw HTTPProxyError(HTTPProxyError::Case::invalidResponse);
            co_return ResponseHead{std::move(*head),
                                   Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(headLength), buffer.end())};
        }
        if (buffer.size() > httpProxyHeadLimit) throw HTTPProxyError(HTTPProxyError::Case::invalidResponse);
    }
}

void HTTPProxyClient::checkConnectStatus(std::string_view head, bool credentialsSent) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    if (line.empty()) throw HTTPProxyError(HTTPProxyError::Case::invalidStatusLine);
    // Up to three pieces; runs of spaces separate, the third piece is the rest of the line.
    std::string_view rest = line;
    auto nextPiece = [&rest]() -> std::optional<std::string_view> {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const std::size_t end = rest.find(' ');
        std::string_view piece = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        return piece;
    };
    const std::optional<std::string_view> version = nextPiece();
    const std::optional<std::string_view> status = nextPiece();
    if (!version || !status) throw HTTPProxyError(HTTPProxyError::Case::invalidStatusLine);
    const std::size_t reasonStart = rest.find_first_not_of(' ');
    const std::string reason = reasonStart == std::string_view::npos ? std::string() : std::string(rest.substr(reasonStart));
    int64_t code = 0;
    auto [end, error] = std::from_chars(status->data(), status->data() + status->size(), code);
    if (error != std::errc() || end != status->data() + status->size())
        throw HTTPProxyError(HTTPProxyError::Case::invalidStatusLine);
    if (code == 200) return;
    if (code == 401 || code == 407)
        throw HTTPProxyError(credentialsSent ? HTTPProxyError::Case::authenticationFailed
                                             : HTTPProxyError::Case::authenticationRequired);
    throw HTTPProxyError::connectionFailed(code, reason);
}

asio::awaitable<Bytes> HTTPProxyClient::performHandshake(double timeout) {
    const PubLog& log = PubLog::proxy();
    log.infoStartingHTTPConnect(targetHost_, targetPort_);
    Bytes request = makeConnectRequest(targetHost_, targetPort_, username_, password_);
    co_await send(std::move(request), connection_, timeout, clock_);
    ResponseHead response = co_await readResponseHead(connection_, timeout, clock_);
    checkConnectStatus(response.head, username_ && password_);
    if (response.rest.empty()) log.infoHTTPConnectEstablished();
    else log.infoHTTPConnectEstablishedWithBytes(response.rest.size());
    co_return std::move(response.rest);
}

} // namespace muvelo
