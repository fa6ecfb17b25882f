#include "platform/provider/LocalInboundHandshake.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace muvelo::platform::provider {

namespace {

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
bool handshakeAuthority(std::string_view text, const char* defaultPort, HostEndpoint& out) {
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

LocalInboundHandshake::Step LocalInboundHandshake::feed(const std::uint8_t* data, std::size_t size) {
    if (phase_ == Phase::finished) return failure("request already complete");
    buffer_.insert(buffer_.end(), data, data + size);
    if (buffer_.size() > maximumSize)
        return failure("request too large", phase_ == Phase::http ? handshakeBadRequest() : Bytes());
    if (phase_ == Phase::start) {
        if (buffer_.empty()) return {};
        const std::uint8_t first = buffer_[0];
        // Answered at once: a request of another kind would otherwise wait for an HTTP head that never
        // comes. SOCKS4's own rejection is VN 0, CD 0x5B (request rejected or failed).
        if (first == 0x04) return failure("a SOCKS4 request (only SOCKS5 is served)", Bytes{0x00, 0x5b, 0, 0, 0, 0, 0, 0});
        if (first != 0x05 && !std::isalpha(first)) return failure("neither a SOCKS5 nor an HTTP request", handshakeBadRequest());
        phase_ = first == 0x05 ? Phase::socksGreeting : Phase::http;
    }
    switch (phase_) {
    case Phase::socksGreeting: return socksGreeting();
    case Phase::socksAuth: return socksAuth();
    case Phase::socksRequest: return socksRequest();
    case Phase::http: return http();
    default: return failure("unexpected state");
    }
}

LocalInboundHandshake::Step LocalInboundHandshake::socksGreeting() {
    if (buffer_.size() < 2) return {};
    const std::size_t count = buffer_[1];
    if (buffer_.size() < 2 + count) return {};
    const auto begin = buffer_.begin() + 2, end = begin + static_cast<std::ptrdiff_t>(count);
    const bool none = std::find(begin, end, 0x00) != end;
    const bool password = std::find(begin, end, 0x02) != end;
    buffer_.erase(buffer_.begin(), end);
    if (!none && !password) return failure("no acceptable SOCKS5 method", Bytes{0x05, 0xff});
    phase_ = none ? Phase::socksRequest : Phase::socksAuth;
    Step step;
    step.kind = Step::sendReply;
    step.reply = Bytes{0x05, static_cast<std::uint8_t>(none ? 0x00 : 0x02)};
    if (!buffer_.empty()) {
        // The client sent on without waiting: answer both at once.
        Step next = phase_ == Phase::socksRequest ? socksRequest() : socksAuth();
        next.reply.insert(next.reply.begin(), step.reply.begin(), step.reply.end());
        if (next.kind == Step::needMore) next.kind = Step::sendReply;
        return next;
    }
    return step;
}

LocalInboundHandshake::Step LocalInboundHandshake::socksAuth() {
    // Credentials are accepted and ignored: the listener is reachable from this host only.
    if (buffer_.size() < 2) return {};
    if (buffer_[0] != 0x01) return failure("bad SOCKS5 authentication version", Bytes{0x01, 0x01});
    const std::size_t userLength = buffer_[1];
    if (buffer_.size() < 3 + userLength) return {};
    const std::size_t passwordLength = buffer_[2 + userLength];
    const std::size_t total = 3 + userLength + passwordLength;
    if (buffer_.size() < total) return {};
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
    phase_ = Phase::socksRequest;
    Step step;
    step.kind = Step::sendReply;
    step.reply = Bytes{0x01, 0x00};
    if (!buffer_.empty()) {
        Step next = socksRequest();
        next.reply.insert(next.reply.begin(), step.reply.begin(), step.reply.end());
        if (next.kind == Step::needMore) next.kind = Step::sendReply;
        return next;
    }
    return step;
}

LocalInboundHandshake::Step LocalInboundHandshake::socksRequest() {
    const Bytes refusal{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    if (buffer_.size() < 5) return {};
    if (buffer_[0] != 0x05) return failure("bad SOCKS5 request version", Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    if (buffer_[1] != 0x01 && buffer_[1] != 0x03) return failure("unsupported SOCKS5 command", refusal);
    const bool associate = buffer_[1] == 0x03;
    std::size_t addressLength = 0;
    std::size_t offset = 4;
    switch (buffer_[3]) {
    case 0x01: addressLength = 4; break;
    case 0x04: addressLength = 16; break;
    case 0x03:
        addressLength = buffer_[4];
        offset = 5;
        if (addressLength == 0) return failure("empty SOCKS5 host name", Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
        break;
    default: return failure("unsupported SOCKS5 address type", Bytes{0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    }
    const std::size_t total = offset + addressLength + 2;
    if (buffer_.size() < total) return {};
    std::string host;
    const std::uint8_t* address = buffer_.data() + offset;
    if (buffer_[3] == 0x03) {
        host.assign(reinterpret_cast<const char*>(address), addressLength);
        for (char c : host)
            if (static_cast<unsigned char>(c) <= ' ')
                return failure("bad SOCKS5 host name", Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    } else {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(addressLength == 4 ? AF_INET : AF_INET6, address, text, sizeof text);
        host = text;
    }
    const unsigned port = (buffer_[offset + addressLength] << 8) | buffer_[offset + addressLength + 1];
    if (port == 0 && !associate) return failure("SOCKS5 port 0", Bytes{0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    Step step;
    step.kind = Step::complete;
    step.udpAssociate = associate;
    step.destination = {host, std::to_string(port)};
    step.inboundReply = InboundReply::socks5;
    step.firstBytes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(total), buffer_.end());
    phase_ = Phase::finished;
    buffer_.clear();
    return step;
}

LocalInboundHandshake::Step LocalInboundHandshake::http() {
    const std::string_view all(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    const auto end = all.find("\r\n\r\n");
    if (end == std::string_view::npos) return {};
    const std::string_view head = all.substr(0, end + 2);
    const auto lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto space1 = line.find(' ');
    const auto space2 = line.rfind(' ');
    if (space1 == std::string_view::npos || space1 == space2) return failure("bad HTTP request line", handshakeBadRequest());
    const std::string_view method = line.substr(0, space1);
    const std::string_view target = line.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view version = line.substr(space2 + 1);
    if (version.substr(0, 5) != "HTTP/") return failure("bad HTTP version", handshakeBadRequest());

    Step step;
    step.kind = Step::complete;
    if (method == "CONNECT") {
        if (!handshakeAuthority(target, "443", step.destination)) return failure("bad CONNECT target", handshakeBadRequest());
        step.inboundReply = InboundReply::httpConnect;
        step.firstBytes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(end + 4), buffer_.end());
    } else {
        constexpr std::string_view scheme = "http://";
        if (target.size() <= scheme.size() || !handshakeIEquals(target.substr(0, scheme.size()), scheme))
            return failure("not an absolute-form HTTP request", handshakeBadRequest());
        const std::string_view rest = target.substr(scheme.size());
        const auto slash = rest.find_first_of("/?");
        const std::string_view authority = rest.substr(0, slash);
        if (authority.find('@') != std::string_view::npos || !handshakeAuthority(authority, "80", step.destination))
            return failure("bad HTTP request target", handshakeBadRequest());
        std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
        if (path.front() == '?') path.insert(path.begin(), '/');
        std::string request = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
        // Hop-by-hop and proxy headers stay here; the server sees one request and then the end.
        std::string_view headers = head.substr(lineEnd + 2);
        while (!headers.empty()) {
            const auto next = headers.find("\r\n");
            const std::string_view header = headers.substr(0, next);
            headers.remove_prefix(next == std::string_view::npos ? headers.size() : next + 2);
            const std::string_view name = header.substr(0, header.find(':'));
            if (handshakeIEquals(name, "Proxy-Connection") || handshakeIEquals(name, "Connection") ||
                handshakeIEquals(name, "Keep-Alive") || handshakeIEquals(name, "Proxy-Authorization"))
                continue;
            request.append(header).append("\r\n");
        }
        request += "Connection: close\r\n\r\n";
        step.inboundReply = InboundReply::httpForward;
        step.firstBytes.assign(request.begin(), request.end());
        step.firstBytes.insert(step.firstBytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(end + 4), buffer_.end());
    }
    phase_ = Phase::finished;
    buffer_.clear();
    return step;
}

} // namespace muvelo::platform::provider
