#pragma once

// What an app that uses the system proxy endpoint asked for: the destination and the bytes owed to it,
// with the replies that answer the app; and the parser of the HTTP proxy requests such apps send.

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace muvelo {

struct InboundProxyRequest {
    enum class Kind { httpConnect, httpForward, socks5Connect };

    struct HTTPExchange {
        Bytes _0;  // everything received when the request was recognised
        friend bool operator==(const HTTPExchange&, const HTTPExchange&) = default;
    };
    struct SOCKS5Exchange {
        Bytes greeting;
        std::optional<Bytes> authentication;
        Bytes request;
        Bytes trailing;
        friend bool operator==(const SOCKS5Exchange&, const SOCKS5Exchange&) = default;
    };
    using Exchange = std::variant<HTTPExchange, SOCKS5Exchange>;

    Kind kind = Kind::httpConnect;
    std::string host;  // a name, or an address literal in canonical text without brackets
    uint16_t port = 0;  // never 0
    Bytes upstreamPrefix;  // sent to the destination before anything else of the app's
    Exchange exchange;

    // "host:port", "[v6]:port".
    std::string hostPort() const;
    // What to send the app once the destination is connected; none for a forwarded HTTP request.
    std::optional<Bytes> successReply() const;
    // 05 code 00 01 0.0.0.0:0.
    static Bytes socks5Reply(uint8_t code);
    // "HTTP/1.1 <status>" with no body, closing.
    static Bytes httpRefusal(std::string_view status);

    friend bool operator==(const InboundProxyRequest&, const InboundProxyRequest&) = default;
};

namespace InboundHTTPProxyRequest {

inline constexpr std::size_t headLimit = 8192;
inline constexpr std::size_t maximumFields = 100;

struct Outcome {
    struct Request {
        InboundProxyRequest _0;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Invalid {
        std::string status;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    struct NeedMore {
        friend bool operator==(const NeedMore&, const NeedMore&) = default;
    };
    struct TooBig {
        friend bool operator==(const TooBig&, const TooBig&) = default;
    };
    std::variant<Request, Invalid, NeedMore, TooBig> value;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

struct Authority {
    std::string host;
    uint16_t port = 0;
    // User information before "@" is dropped; a bracketed IPv6 host; the port must end up non-zero.
    static std::optional<Authority> parse(std::string_view text, std::optional<uint16_t> defaultPort);
    friend bool operator==(const Authority&, const Authority&) = default;
};

// Never throws; every malformed head is Invalid "400 Bad Request". Heads are read strictly (CRLF line
// ends, token field names, no folded lines, one unambiguous body framing): a server must never read a
// head otherwise than this parser did.
Outcome parse(const Bytes& received);

} // namespace InboundHTTPProxyRequest

} // namespace muvelo
