#include "platform/capture/LocalInboundHandshake.h"

#include "platform/foundation/HTTPFieldSyntax.h"
#include "platform/socks5/SOCKS5Wire.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace muvelo::platform::capture {

namespace {

namespace wire = socks5;

Bytes handshakeText(std::string_view text) { return Bytes(text.begin(), text.end()); }

const Bytes& handshakeBadRequest() {
    static const Bytes reply = handshakeText("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return reply;
}

bool handshakeIEquals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// "host:port", "[v6]:port" or, without a port, `defaultPort`. False when malformed.
bool handshakeAuthority(std::string_view text, const char* defaultPort, provider::HostEndpoint& out) {
    std::string_view host = text, port = defaultPort;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || host.size() > 255 || port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return false;
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@') return false;
    out = {std::string(host), std::to_string(number)};
    return true;
}

} // namespace

LocalInboundHandshake::Step LocalInboundHandshake::failure(std::string problem, Bytes reply) {
    phase_ = Phase::finished;
    Step step;
    step.kind = Step::refuse;
    step.problem = std::move(problem);
    step.reply = std::move(reply);
    return step;
}

InboundReply LocalInboundHandshake::nextReply() const {
    if (phase_ == Phase::socksRequest) return InboundReply::socks5;
    // The failure reply is the same for a CONNECT and a forwarded request.
    if (phase_ == Phase::http) return InboundReply::httpConnect;
    return InboundReply::none;
}

LocalInboundHandshake::Step LocalInboundHandshake::feed(const std::uint8_t* data, std::size_t size) {
    if (phase_ == Phase::finished) return failure("request already complete");
    // Room for a SOCKS5 greeting and the request after it at once: grown from the greeting's few
    // bytes, the request took a second block.
    if (buffer_.capacity() == 0) buffer_.reserve(std::max(size, kFirstRoom));
    buffer_.insert(buffer_.end(), data, data + size);
    if (phase_ == Phase::start) {
        if (buffer_.empty()) return {};
        const std::uint8_t first = buffer_[0];
        // Answered at once: a request of another kind would otherwise wait for an HTTP head that never
        // comes. SOCKS4's own rejection is VN 0, CD 0x5B (request rejected or failed).
        if (first == 0x04) return failure("a SOCKS4 request (only SOCKS5 is served)", Bytes{0x00, 0x5b, 0, 0, 0, 0, 0, 0});
        if (first != 0x05 && !std::isalpha(first)) return failure("neither a SOCKS5 nor an HTTP request", handshakeBadRequest());
        phase_ = first == 0x05 ? Phase::socksGreeting : Phase::http;
    }
    // An HTTP head is bounded by the parser itself: the body bytes that follow it in a read may take
    // the buffer past the bound.
    if (phase_ != Phase::http && buffer_.size() > maximumSize) return failure("request too large");
    switch (phase_) {
    case Phase::socksGreeting: return socksGreeting();
    case Phase::socksAuth: return socksAuth();
    case Phase::socksRequest: return socksRequest();
    case Phase::http: return http();
    default: return failure("unexpected state");
    }
}

LocalInboundHandshake::Step LocalInboundHandshake::socksGreeting() {
    // The phase was chosen by the version byte: a greeting is never malformed here.
    const wire::Parsed<wire::Greeting> greeting = wire::parseGreeting(buffer_);
    if (!greeting.done()) return {};
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(greeting.size));
    const bool none = greeting.value.offers(wire::method::none);
    if (!none && !greeting.value.offers(wire::method::password))
        return failure("no acceptable SOCKS5 method", wire::encodeMethodSelection(wire::method::noAcceptable));
    phase_ = none ? Phase::socksRequest : Phase::socksAuth;
    return answeredThenOn(wire::encodeMethodSelection(none ? wire::method::none : wire::method::password));
}

LocalInboundHandshake::Step LocalInboundHandshake::socksAuth() {
    // Credentials are accepted and ignored: the listener is reachable from this host only.
    const wire::Parsed<wire::Credentials> credentials = wire::parsePasswordRequest(buffer_);
    if (credentials.malformed()) return failure("bad SOCKS5 authentication version", wire::encodePasswordStatus(false));
    if (!credentials.done()) return {};
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(credentials.size));
    phase_ = Phase::socksRequest;
    return answeredThenOn(wire::encodePasswordStatus(true));
}

LocalInboundHandshake::Step LocalInboundHandshake::answeredThenOn(Bytes reply) {
    Step step;
    step.kind = Step::sendReply;
    step.reply = std::move(reply);
    if (buffer_.empty()) return step;
    // The client sent on without waiting: answer both at once.
    Step next = phase_ == Phase::socksRequest ? socksRequest() : socksAuth();
    next.reply.insert(next.reply.begin(), step.reply.begin(), step.reply.end());
    if (next.kind == Step::needMore) next.kind = Step::sendReply;
    return next;
}

LocalInboundHandshake::Step LocalInboundHandshake::socksRequest() {
    static constexpr wire::Command served[] = {wire::Command::connect, wire::Command::udpAssociate};
    // Made only for a request refused: every flow comes through here.
    const auto generalFailure = [] { return wire::encodeReply(wire::reply::generalFailure); };
    const wire::Parsed<wire::Request> parsed = wire::parseRequest(buffer_, served);
    if (parsed.malformed()) {
        switch (parsed.fault) {
        case wire::Fault::command:
            return failure("unsupported SOCKS5 command", wire::encodeReply(wire::reply::commandNotSupported));
        case wire::Fault::addressType:
            return failure("unsupported SOCKS5 address type", wire::encodeReply(wire::reply::addressTypeNotSupported));
        default: return failure("bad SOCKS5 request version", generalFailure());
        }
    }
    if (!parsed.done()) return {};
    const wire::Request& request = parsed.value;
    const bool associate = request.command == wire::Command::udpAssociate;
    if (request.address.kind == wire::Address::Kind::name) {
        if (request.address.name.empty()) return failure("empty SOCKS5 host name", generalFailure());
        for (char c : request.address.name)
            if (static_cast<unsigned char>(c) <= ' ') return failure("bad SOCKS5 host name", generalFailure());
    }
    if (request.port == 0 && !associate) return failure("SOCKS5 port 0", generalFailure());
    Step step;
    step.kind = Step::complete;
    step.udpAssociate = associate;
    step.destination = {request.address.text(), std::to_string(request.port)};
    step.inboundReply = InboundReply::socks5;
    step.firstBytes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(parsed.size), buffer_.end());
    phase_ = Phase::finished;
    Bytes().swap(buffer_);
    return step;
}

LocalInboundHandshake::Step LocalInboundHandshake::http() {
    // Each byte is looked at once, however the head arrives in pieces. Only CRLF ends a line: a
    // server that also takes a bare LF (or CR) would read lines this parser never saw.
    std::size_t headEnd = 0;
    for (; scanned_ < buffer_.size(); ++scanned_) {
        const std::uint8_t c = buffer_[scanned_];
        const bool afterCR = scanned_ > 0 && buffer_[scanned_ - 1] == '\r';
        if (afterCR != (c == '\n'))
            return failure(c == '\n' ? "a bare LF in the HTTP head" : "a bare CR in the HTTP head", handshakeBadRequest());
        if (c == '\n' && scanned_ >= 2 && buffer_[scanned_ - 2] == '\n') {
            headEnd = scanned_ + 1;
            break;
        }
    }
    if (headEnd == 0 || headEnd > maximumSize) {
        if (buffer_.size() > maximumSize || headEnd > maximumSize)
            return failure("request too large", handshakeBadRequest());
        return {};
    }
    // The lines, each with its CRLF, without the empty line that ends the head.
    const std::string_view head(reinterpret_cast<const char*>(buffer_.data()), headEnd - 2);
    const auto lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto space1 = line.find(' ');
    const auto space2 = space1 == std::string_view::npos ? space1 : line.find(' ', space1 + 1);
    if (space2 == std::string_view::npos || line.find(' ', space2 + 1) != std::string_view::npos)
        return failure("bad HTTP request line", handshakeBadRequest());
    const std::string_view method = line.substr(0, space1);
    const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view version = line.substr(space2 + 1);
    if (!isHTTPToken(method) || target.empty() ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7f; }))
        return failure("bad HTTP request line", handshakeBadRequest());
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return failure("bad HTTP version", handshakeBadRequest());

    const std::string_view fields = head.substr(lineEnd + 2);
    std::size_t count = 0;
    for (std::string_view rest = fields; !rest.empty(); ++count) {
        const auto next = rest.find("\r\n");
        std::string_view name, value;
        if (count == maximumFields) return failure("too many HTTP header fields", handshakeBadRequest());
        if (!parseHTTPFieldLine(rest.substr(0, next), name, value))
            return failure("a malformed HTTP header line", handshakeBadRequest());
        rest.remove_prefix(next + 2);
    }

    if (method != "CONNECT") return httpForward(method, target, version, fields, headEnd);
    Step step;
    step.kind = Step::complete;
    if (!handshakeAuthority(target, "443", step.destination)) return failure("bad CONNECT target", handshakeBadRequest());
    step.inboundReply = InboundReply::httpConnect;
    step.firstBytes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(headEnd), buffer_.end());
    phase_ = Phase::finished;
    buffer_.clear();
    return step;
}

// `fields` are well-formed lines, each ending in CRLF.
LocalInboundHandshake::Step LocalInboundHandshake::httpForward(std::string_view method, std::string_view target,
                                                               std::string_view version, std::string_view fields,
                                                               std::size_t headEnd) {
    Step step;
    step.kind = Step::complete;
    constexpr std::string_view scheme = "http://";
    if (target.size() <= scheme.size() || !handshakeIEquals(target.substr(0, scheme.size()), scheme))
        return failure("not an absolute-form HTTP request", handshakeBadRequest());
    const std::string_view rest = target.substr(scheme.size());
    const auto slash = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos || !handshakeAuthority(authority, "80", step.destination))
        return failure("bad HTTP request target", handshakeBadRequest());

    const auto eachLine = [fields](auto&& visit) {
        for (std::string_view rest = fields; !rest.empty();) {
            const auto next = rest.find("\r\n");
            const std::string_view line = rest.substr(0, next);
            std::string_view name, value;
            parseHTTPFieldLine(line, name, value);
            visit(line, name, value);
            rest.remove_prefix(next + 2);
        }
    };
    // Comma-separated elements; empty ones are skipped.
    const auto eachElement = [](std::string_view list, auto&& visit) {
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view element = list.substr(0, comma);
            while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
            while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
            if (!element.empty() && !visit(element)) return false;
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        }
        return true;
    };

    std::vector<std::string_view> connectionOptions;
    std::vector<std::string_view> codings;
    std::size_t lengths = 0;
    std::string_view length;
    bool valid = true;
    eachLine([&](std::string_view, std::string_view name, std::string_view value) {
        if (handshakeIEquals(name, "Connection")) {
            valid = valid && eachElement(value, [&](std::string_view option) {
                        connectionOptions.push_back(option);
                        return isHTTPToken(option);
                    });
        } else if (handshakeIEquals(name, "Transfer-Encoding")) {
            const std::size_t before = codings.size();
            valid = valid && eachElement(value, [&](std::string_view coding) {
                        coding = coding.substr(0, coding.find(';'));
                        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
                        codings.push_back(coding);
                        return isHTTPToken(coding);
                    });
            // A field with no coding in it still says the body is not sent as it is.
            if (codings.size() == before) valid = false;
        } else if (handshakeIEquals(name, "Content-Length")) {
            ++lengths;
            length = value;
        }
    });
    if (!valid) return failure("a malformed HTTP Connection or Transfer-Encoding field", handshakeBadRequest());

    // The body's framing, read as the server will read it; anything two readers could take apart
    // differently is refused.
    InboundRequestBody body = InboundRequestBody::length(0);
    if (!codings.empty()) {
        const auto chunked = [](std::string_view coding) { return handshakeIEquals(coding, "chunked"); };
        if (version == "HTTP/1.0" || lengths > 0 || !chunked(codings.back()) ||
            std::any_of(codings.begin(), codings.end() - 1, chunked))
            return failure("an HTTP body framing this proxy does not forward", handshakeBadRequest());
        body = InboundRequestBody::chunked();
    } else if (lengths > 0) {
        if (lengths > 1 || length.empty() || length.size() > 18 ||
            !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return failure("a malformed HTTP Content-Length", handshakeBadRequest());
        body = InboundRequestBody::length(std::stoull(std::string(length)));
    }

    // Hop-by-hop fields end here, and so do those the client's Connection field names, but for the
    // ones the body's framing needs. The server gets its Host from the target: a Host field naming
    // another site would have it serve what the rules never saw.
    const auto dropped = [&connectionOptions](std::string_view name) {
        for (std::string_view hop : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization",
                                     "Proxy-Authenticate", "TE", "Trailer", "Upgrade", "Host"})
            if (handshakeIEquals(name, hop)) return true;
        if (handshakeIEquals(name, "Content-Length") || handshakeIEquals(name, "Transfer-Encoding")) return false;
        return std::any_of(connectionOptions.begin(), connectionOptions.end(),
                           [name](std::string_view option) { return handshakeIEquals(name, option); });
    };
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (path.front() == '?') path.insert(path.begin(), '/');
    std::string request = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
    request.append("Host: ").append(authority).append("\r\n");
    eachLine([&](std::string_view line, std::string_view name, std::string_view) {
        if (!dropped(name)) request.append(line).append("\r\n");
    });
    request += "Connection: close\r\n\r\n";

    // What came with the head beyond the body is a pipelined request: left unread.
    const std::size_t bodyBytes = body.take(buffer_.data() + headEnd, buffer_.size() - headEnd);
    if (body.malformed()) return failure("a malformed chunked HTTP body", handshakeBadRequest());
    step.inboundReply = InboundReply::httpForward;
    step.firstBytes.assign(request.begin(), request.end());
    step.firstBytes.insert(step.firstBytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(headEnd),
                           buffer_.begin() + static_cast<std::ptrdiff_t>(headEnd + bodyBytes));
    step.requestBody = body;
    phase_ = Phase::finished;
    buffer_.clear();
    return step;
}

} // namespace muvelo::platform::capture
