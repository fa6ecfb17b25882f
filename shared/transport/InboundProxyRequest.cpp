#include "shared/transport/InboundProxyRequest.h"

#include "platform/foundation/HTTPFieldSyntax.h"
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

// Of a line that parseHTTPFieldLine took.
std::string inboundHeaderName(std::string_view line) { return inboundLower(line.substr(0, line.find(':'))); }

bool inboundIEquals(std::string_view a, std::string_view b) { return inboundLower(a) == inboundLower(b); }

// Comma-separated elements of a field value, trimmed; empty ones are skipped. False once `visit` is.
template <class Visit>
bool inboundEachElement(std::string_view list, Visit&& visit) {
    for (std::string_view element : inboundSplit(list, ",")) {
        element = inboundTrimBlanks(element);
        if (!element.empty() && !visit(element)) return false;
    }
    return true;
}

// Only CRLF ends a line: a server that also takes a bare LF (or CR) would read lines this parser never
// saw. Checked over the bytes received so far, so that such a head is refused before it ends.
bool inboundLineEndsAreCRLF(const Bytes& received, std::size_t upTo) {
    for (std::size_t i = 0; i < upTo; ++i) {
        if (received[i] == '\n' && (i == 0 || received[i - 1] != '\r')) return false;
        if (received[i] == '\r' && i + 1 < received.size() && received[i + 1] != '\n') return false;
    }
    return true;
}

// The fields that frame the body. What two readers could take apart differently is refused: a
// Content-Length with a Transfer-Encoding, more than one Content-Length, a coding list that does not
// end in one "chunked", or any coding in HTTP/1.0.
bool inboundBodyFramingIsSound(std::string_view version, const std::vector<std::string_view>& lines) {
    std::size_t lengths = 0, codings = 0;
    bool endsChunked = false, sound = true;
    for (std::string_view line : lines) {
        std::string_view name, value;
        parseHTTPFieldLine(line, name, value);
        if (inboundIEquals(name, "Content-Length")) {
            ++lengths;
            sound = sound && !value.empty() && value.size() <= 18 &&
                    std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        } else if (inboundIEquals(name, "Transfer-Encoding")) {
            const std::size_t before = codings;
            sound = sound && inboundEachElement(value, [&](std::string_view coding) {
                        coding = inboundTrimBlanks(coding.substr(0, coding.find(';')));
                        // "chunked" anywhere but last is applied twice or not last: both are refused.
                        if (endsChunked) return false;
                        endsChunked = inboundIEquals(coding, "chunked");
                        ++codings;
                        return isHTTPToken(coding);
                    });
            // A field with no coding in it still says the body is not sent as it is.
            sound = sound && codings > before;
        }
    }
    if (codings > 0) return sound && lengths == 0 && endsChunked && version != "HTTP/1.0";
    return sound && lengths <= 1;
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
    // Fields the client's Connection field names are for this hop only, but for the body's framing and,
    // when it upgrades, the upgrade itself.
    std::vector<std::string> named;
    for (std::string_view line : lines) {
        if (inboundHeaderName(line) != "connection") continue;
        std::string_view name, value;
        parseHTTPFieldLine(line, name, value);
        inboundEachElement(value, [&](std::string_view option) {
            named.push_back(inboundLower(option));
            return true;
        });
    }
    for (std::string_view line : lines) {
        const std::string name = inboundHeaderName(line);
        if (name == "host" || name.rfind("proxy-", 0) == 0) continue;
        if (!upgrade && (name == "connection" || name == "keep-alive")) continue;
        const bool framing = name == "content-length" || name == "transfer-encoding";
        const bool keptForUpgrade = upgrade && name == "upgrade";
        if (!framing && !keptForUpgrade && std::find(named.begin(), named.end(), name) != named.end()) continue;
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
    const Outcome invalid{Outcome::Invalid{inboundBadRequest}};
    auto marker = std::search(received.begin(), received.end(), inboundHeadEnd.begin(), inboundHeadEnd.end());
    const std::size_t scanned = static_cast<std::size_t>(
        marker == received.end() ? received.size() : marker - received.begin() + inboundHeadEnd.size());
    if (!inboundLineEndsAreCRLF(received, std::min(scanned, headLimit + inboundHeadEnd.size()))) return invalid;
    if (marker == received.end()) {
        if (received.size() > headLimit) return {Outcome::TooBig{}};
        return {Outcome::NeedMore{}};
    }
    const std::size_t headLength = static_cast<std::size_t>(marker - received.begin());
    if (headLength + inboundHeadEnd.size() > headLimit + 4) return {Outcome::TooBig{}};
    std::optional<std::string> head = decodeUTF8(std::span<const uint8_t>(received.data(), headLength));
    if (!head) return invalid;
    const Bytes rest(marker + static_cast<std::ptrdiff_t>(inboundHeadEnd.size()), received.end());

    std::vector<std::string_view> lines = inboundSplit(*head, "\r\n");
    std::vector<std::string_view> requestLine = inboundSplit(lines.front(), " ");
    if (requestLine.size() != 3 || (requestLine[2] != "HTTP/1.1" && requestLine[2] != "HTTP/1.0")) return invalid;
    const std::string_view method = requestLine[0], target = requestLine[1], version = requestLine[2];
    if (!isHTTPToken(method) || target.empty() ||
        !std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7f; }))
        return invalid;
    // Every field line strictly (token name, the colon right after it, no control characters, no
    // folded lines), for CONNECT too: its head reaches no server, but a malformed one is no request.
    std::vector<std::string_view> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view name, value;
        if (headers.size() == maximumFields || !parseHTTPFieldLine(lines[i], name, value))
            return invalid;
        headers.push_back(lines[i]);
    }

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
    if (!inboundBodyFramingIsSound(version, headers)) return invalid;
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
