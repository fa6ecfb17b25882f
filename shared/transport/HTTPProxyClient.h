#pragma once

// The HTTP CONNECT client of HTTP and HTTPS proxies: asks the proxy for a tunnel to the destination and
// reads its response head; every wait has its own deadline.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/runtime/Clock.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

namespace platform::net {
class Connection;
}

class HTTPProxyError : public Error {
public:
    enum class Case {
        connectionFailed,
        linkFailed,
        invalidResponse,
        authenticationRequired,
        authenticationFailed,
        connectionClosed,
        timeout,
        invalidStatusLine,
    };

    static HTTPProxyError connectionFailed(int64_t statusCode, std::string reason);
    static HTTPProxyError linkFailed(std::string text);
    explicit HTTPProxyError(Case errorCase);  // the cases without a payload

    Case errorCase() const noexcept { return case_; }
    int64_t statusCode() const noexcept { return statusCode_; }
    const std::string& text() const noexcept { return text_; }

private:
    HTTPProxyError(Case errorCase, std::string description);
    Case case_;
    int64_t statusCode_ = 0;
    std::string text_;
};

class HTTPProxyClient {
public:
    HTTPProxyClient(std::shared_ptr<platform::net::Connection> connection, std::string targetHost,
                    uint16_t targetPort, std::optional<std::string> username, std::optional<std::string> password,
                    platform::runtime::Clock& clock);

    // Returns the bytes the proxy sent after its response head: the destination's first bytes. Each
    // step's deadline runs on the client's clock.
    asio::awaitable<Bytes> performHandshake(double timeout);

    static Bytes makeConnectRequest(std::string_view targetHost, uint16_t targetPort,
                                    const std::optional<std::string>& username,
                                    const std::optional<std::string>& password);
    static asio::awaitable<void> send(Bytes bytes, std::shared_ptr<platform::net::Connection> connection,
                                      double timeout,
                                      platform::runtime::Clock& clock = platform::runtime::Clock::system());
    // Between 1 and 4096 bytes; empty at the end of the stream.
    static asio::awaitable<Bytes> receiveChunk(std::shared_ptr<platform::net::Connection> connection, double timeout,
                                               platform::runtime::Clock& clock = platform::runtime::Clock::system());

    struct ResponseHead {
        std::string head;  // up to and including the blank line
        Bytes rest;
    };
    static asio::awaitable<ResponseHead> readResponseHead(std::shared_ptr<platform::net::Connection> connection,
                                                          double timeout,
                                                          platform::runtime::Clock& clock =
                                                              platform::runtime::Clock::system());
    // Returns only for status 200.
    static void checkConnectStatus(std::string_view head, bool credentialsSent);

private:
    std::shared_ptr<platform::net::Connection> connection_;
    platform::runtime::Clock& clock_;
    std::string targetHost_;
    uint16_t targetPort_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
};

} // namespace muvelo
