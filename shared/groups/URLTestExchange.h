#pragma once

// The application half of a member test: on a connection already open to the test server (through
// the member), one HEAD request, or for https one fixed ClientHello, the judgement of the first reply
// and, where the server keeps the connection, the time of a second request on it. The exchange never
// opens or closes the connection; its caller cancels it.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "platform/net/Connection.h"
#include "platform/runtime/Clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::URLTestExchange {

using platform::runtime::Clock;
using platform::runtime::ContinuousInstant;

struct Target {
    std::string host;
    std::uint16_t port = 80;
    std::string path = "/";  // as written, escapes kept; with "?" and the query when the URL has one
    bool usesTLS = false;

    // None unless the URL is http or https (any case) with a host and a port from 1 to 65535, and holds
    // no control byte.
    static std::optional<Target> fromURL(std::string_view url);

    friend bool operator==(const Target&, const Target&) = default;
};

struct FirstRound {
    // The arrival of the last chunk read, or the send time when the bytes received ahead sufficed.
    ContinuousInstant repliedAt;
    Bytes read;  // bytes received ahead, then the chunks read
};

struct Received {
    Bytes bytes;  // empty at the end of the data
    ContinuousInstant at;
};

class ExchangeFailure : public Error {
public:
    enum class Case {
        noReply,       // the connection ended before any reply byte
        notTheServer,  // bytes came back, but not the test server's reply
    };
    explicit ExchangeFailure(Case errorCase);
    Case errorCase() const noexcept { return case_; }

private:
    Case case_;
};

// The first reply holds at least this many bytes before it is judged.
inline constexpr std::size_t httpJudgedBytes = 12;
inline constexpr std::size_t tlsJudgedBytes = 5;
// The rest of the first reply's head is read for the second round up to this size.
inline constexpr std::size_t headLimit = 16384;
inline constexpr std::size_t chunkLimit = 256;
inline constexpr std::size_t maximumHostLength = 255;

// HEAD with Host, "User-Agent: Muvelo" and Connection; for a TLS target the ClientHello.
Bytes request(const Target& target, bool closing);
// One TLS 1.2 ClientHello record offering one cipher suite and naming the server, unless it is an
// address literal (or empty): then it has no extensions.
Bytes clientHello(std::string_view serverName);

// The clock reading just before the send, once the send completed.
asio::awaitable<ContinuousInstant> send(Bytes bytes, platform::net::Connection& connection, Clock& clock);
// At most 256 bytes.
asio::awaitable<Received> receiveChunk(platform::net::Connection& connection, Clock& clock);

// Throws ExchangeFailure or the connection's error.
asio::awaitable<FirstRound> firstRound(platform::net::Connection& connection, const Target& target, Bytes receivedAhead,
                                       Clock& clock = Clock::system());
// None whenever the connection cannot carry a second request (TLS, a body read, a closing head, the
// head too long or cut); the connection's errors pass through.
asio::awaitable<std::optional<std::chrono::nanoseconds>> secondRound(platform::net::Connection& connection,
                                                                     const FirstRound& first, const Target& target,
                                                                     Clock& clock = Clock::system());

bool isServerReply(const Bytes& bytes, bool tls);
// Just past the first CR LF CR LF.
std::optional<std::size_t> headerEnd(const Bytes& bytes);
bool keepsConnectionOpen(const Bytes& head);

} // namespace muvelo::URLTestExchange
