#include "shared/transport/InboundProxyRequest.h"

#include "platform/socks5/SOCKS5Wire.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/runtime/UTF8Text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace muvelo {

namespace {

constexpr std::string_view inboundHeadEnd = "\r\n\r\n";
constexpr const char* inboundBadRequest = "400 Bad Request";

bool inboundIsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view inboundTrimBlanks(std::string_view s) {
    while (!s.empty() && inboundIsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && inboundIsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string inboundLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string_view> inboundSplit(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            pieces.push_back(text);
            return pieces;
        }
        pieces.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

struct InboundAbsoluteTarget {
    InboundHTTPProxyRequest::Authority authority;
    std::string hostHeader;
    std::string path;
};

std::optional<InboundAbsoluteTarget> parseInboundAbsoluteTarget(std::string_view target) {
    if (target.size() <= 7 || inboundLower(target.substr(0, 7)) != "http://") return std::nullopt;
    std::string_view rest = target.substr(7);
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view authorityText = rest.substr(0, authorityEnd);
    auto authority = InboundHTTPProxyRequest::Authority::parse(authorityText, 80);
    if (!authority) return std::nullopt;
    std::string path(authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd));
    if (auto fragment = path.find('#'); fragment != std::string::npos) path.erase(fragment);
    if (path.empty() || path.front() == '?') path.insert(path.begin(), '/');
    const std::size_t at = authorityText.rfind('@');
    std::string hostHeader(at == std::string_view::npos ? authorityText : authorityText.substr(at + 1));
    return InboundAbsoluteTarget{std::move(*authority), std::move(hostHeader), std::move(path)};
}

std::string inboundHeaderName(std::string_view line) {
    if (line.find(':') == std::string_view::npos) return inboundLower(inboundTrimBlanks(line));
    for (std::string_view piece : inboundSplit(line, ":")) {
        if (!piece.empty()) return inboundLower(inboundTrimBlanks(piece));
    }
    return {};
}

std::string forwardInboundHead(std::string_view method, std::string_view path, std::string_view version,
                               std::string_view hostHeader, const std::vector<std::string_view>& lines) {
    bool upgrade = false;
    for (std::string_view line : lines) {
        if (inboundHeaderName(line) == "connection" && inboundLower(line).find("upgrade") != std::string::npos)
            upgrade = true;
    }
    std::string head = std::string(method) + " " + std::string(path) + " " + std::string(version);
    head += "\r\nHost: " + std::string(hostHeader);
    for (std::string_view line : lines) {
        const std::string name = inboundHeaderName(line);
        if (name == "host" || name.rfind("proxy-", 0) == 0) continue;
        if (!upgrade && (name == "connection" || name == "keep-alive")) continue;
        head += "\r\n" + std::string(line);
    }
    if (!upgrade) head += "\r\nConnection: close";
    head += "\r\n\r\n";
    return head;
}

} // namespace

std::string InboundProxyRequest::hostPort() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::optional<Bytes> InboundProxyRequest::successReply() const {
    switch (kind) {
    case Kind::httpConnect: {
        static constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
        return Bytes(established.begin(), established.end());
    }
    case Kind::httpForward: return std::nullopt;
    case Kind::socks5Connect: return socks5Reply(0x00);
    }
    return std::nullopt;
}

Bytes InboundProxyRequest::socks5Reply(uint8_t code) { return platform::socks5::encodeReply(code); }

Bytes InboundProxyRequest::httpRefusal(std::string_view status) {
    const std::string text =
        "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return Bytes(text.begin(), text.end());
}

namespace InboundHTTPProxyRequest {

std::optional<Authority> Authority::parse(std::string_view text, std::optional<uint16_t> defaultPort) {
    if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    std::string_view host;
    std::optional<std::string_view> portText;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    } else {
        host = text;
    }
    std::optional<uint16_t> port = defaultPort;
    if (portText) {
        uint16_t value = 0;
        auto [end, error] = std::from_chars(portText->data(), portText->data() + portText->size(), value);
        if (portText->empty() || error != std::errc() || end != portText->data() + portText->size()) return std::nullopt;
        port = value;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '/') return std::nullopt;
    }
    if (!port || *port == 0) return std::nullopt;
    std::optional<std::string> canonical = canonicalIPAddressText(host);
    return Authority{canonical ? std::move(*canonical) : std::string(host), *port};
}

Outcome parse(const Bytes& received) {
    auto marker = std::search(received.begin(), received.end(), inboundHeadEnd.begin(), inboundHeadEnd.end());
    if (marker == received.end()) {
        if (received.size() > headLimit) return {Outcome::TooBig{}};
        return {Outcome::NeedMore{}};
    }
    const std::size_t headLength = static_cast<std::size_t>(marker - received.begin());
    if (headLength + inboundHeadEnd.size() > headLimit + 4) return {Outcome::TooBig{}};
    const Outcome invalid{Outcome::Invalid{inboundBadRequest}};
    std::optional<std::string> head = decodeUTF8(std::span<const uint8_t>(received.data(), headLength));
    if (!head) return invalid;
    const Bytes rest(marker + static_cast<std::ptrdiff_t>(inboundHeadEnd.size()), received.end());

    std::vector<std::string_view> lines = inboundSplit(*head, "\r\n");
    std::vector<std::string_view> requestLine = inboundSplit(lines.front(), " ");
    if (requestLine.size() != 3 || (requestLine[2] != "HTTP/1.1" && requestLine[2] != "HTTP/1.0")) return invalid;
    const std::string_view method = requestLine[0], target = requestLine[1], version = requestLine[2];

    InboundProxyRequest request;
    request.exchange = InboundProxyRequest::HTTPExchange{received};
    if (method == "CONNECT") {
        auto authority = Authority::parse(target, std::nullopt);
        if (!authority) return invalid;
        request.kind = InboundProxyRequest::Kind::httpConnect;
        request.host = std::move(authority->host);
        request.port = authority->port;
        request.upstreamPrefix = rest;
        return {Outcome::Request{std::move(request)}};
    }
    auto absolute = parseInboundAbsoluteTarget(target);
    if (!absolute) return invalid;
    std::vector<std::string_view> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!lines[i].empty()) headers.push_back(lines[i]);
    }
    const std::string forwarded = forwardInboundHead(method, absolute->path, version, absolute->hostHeader, headers);
    request.kind = InboundProxyRequest::Kind::httpForward;
    request.host = std::move(absolute->authority.host);
    request.port = absolute->authority.port;
    request.upstreamPrefix.assign(forwarded.begin(), forwarded.end());
    request.upstreamPrefix.insert(request.upstreamPrefix.end(), rest.begin(), rest.end());
    return {Outcome::Request{std::move(request)}};
}

} // namespace InboundHTTPProxyRequest

} // namespace muvelo
