#include "shared/groups/URLTestExchange.h"

#include "platform/foundation/URL.h"
#include "platform/net/ConnectionAwait.h"
#include "platform/net/Endpoint.h"

#include <algorithm>
#include <cctype>

namespace muvelo::URLTestExchange {

namespace {

// A byte below space or DEL would end the request line or a header line wherever it landed.
bool holdsControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

void append(Bytes& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }

void appendBigEndian16(Bytes& bytes, std::size_t value) {
    bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Invalid UTF-8 sequences read as U+FFFD; only ASCII matters to the judgement after that.
std::string decodedLossily(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = bytes[i];
        std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
        if (!valid) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        i += length;
    }
    return out;
}

} // namespace

ExchangeFailure::ExchangeFailure(Case errorCase)
    : Error(errorCase == Case::noReply ? "the connection closed before any reply" : "the reply was not the test server's"),
      case_(errorCase) {}

std::optional<Target> Target::fromURL(std::string_view text) {
    if (holdsControlByte(text)) return std::nullopt;
    auto url = URL::parse(text);
    if (!url) return std::nullopt;
    const std::string scheme = lowercased(url->scheme);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // No host name is longer; the ClientHello's length fields stay in range.
    if (!url->host || url->host->empty() || url->host->size() > maximumHostLength) return std::nullopt;
    Target target;
    target.host = *url->host;
    target.usesTLS = scheme == "https";
    if (url->port) {
        if (*url->port == 0) return std::nullopt;
        target.port = *url->port;
    } else {
        target.port = target.usesTLS ? 443 : 80;
    }
    // Sent as written: decoding it would turn an escaped CR LF into lines of the request.
    target.path = url->path;
    if (target.path.empty()) target.path = "/";
    if (url->query) target.path += "?" + *url->query;
    return target;
}

Bytes request(const Target& target, bool closing) {
    if (target.usesTLS) return clientHello(target.host);
    // An IPv6 literal keeps its brackets in the Host header, or the port could not be told from it.
    const std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    std::string text = "HEAD " + target.path + " HTTP/1.1\r\nHost: " + host;
    if (target.port != 80) text += ":" + std::to_string(target.port);
    text += "\r\nUser-Agent: Muvelo\r\nConnection: ";
    text += closing ? "close" : "keep-alive";
    text += "\r\n\r\n";
    return Bytes(text.begin(), text.end());
}

Bytes clientHello(std::string_view serverName) {
    // A server is named only by a host name: an address literal is no name to send (RFC 6066).
    const bool named = !serverName.empty() && !platform::net::isIPAddressLiteral(std::string(serverName));
    const std::size_t n = named ? serverName.size() : 0;
    const std::size_t extensions = named ? 11 + n : 0;
    Bytes bytes;
    bytes.reserve(50 + extensions);
    bytes.insert(bytes.end(), {0x16, 0x03, 0x01});
    appendBigEndian16(bytes, 45 + extensions);
    bytes.push_back(0x01);
    bytes.push_back(static_cast<std::uint8_t>(((41 + extensions) >> 16) & 0xFF));
    appendBigEndian16(bytes, 41 + extensions);
    bytes.insert(bytes.end(), {0x03, 0x03});
    bytes.insert(bytes.end(), 32, 0x00);
    bytes.push_back(0x00);
    bytes.insert(bytes.end(), {0x00, 0x02, 0xC0, 0x2F, 0x01, 0x00});
    if (!named) return bytes;
    appendBigEndian16(bytes, 9 + n);
    bytes.insert(bytes.end(), {0x00, 0x00});
    appendBigEndian16(bytes, 5 + n);
    appendBigEndian16(bytes, 3 + n);
    bytes.push_back(0x00);
    appendBigEndian16(bytes, n);
    append(bytes, serverName);
    return bytes;
}

asio::awaitable<ContinuousInstant> send(Bytes bytes, platform::net::Connection& connection, Clock& clock) {
    const ContinuousInstant before = clock.continuousNow();
    co_await platform::net::sendContent(connection, std::move(bytes), platform::net::ContentContext::defaultMessage, true);
    co_return before;
}

asio::awaitable<Received> receiveChunk(platform::net::Connection& connection, Clock& clock) {
    auto content = co_await platform::net::receiveContent(connection, 1, chunkLimit);
    const ContinuousInstant at = clock.continuousNow();
    co_return Received{content.data ? std::move(*content.data) : Bytes{}, at};
}

asio::awaitable<FirstRound> firstRound(platform::net::Connection& connection, const Target& target, Bytes receivedAhead,
                                       Clock& clock) {
    // Awaited before the round is made: g++ 12 destroys an aggregate built around a co_await twice.
    const ContinuousInstant sentAt = co_await send(request(target, false), connection, clock);
    FirstRound round{sentAt, std::move(receivedAhead)};
    const std::size_t minimum = target.usesTLS ? tlsJudgedBytes : httpJudgedBytes;
    while (round.read.size() < minimum) {
        Received chunk = co_await receiveChunk(connection, clock);
        if (chunk.bytes.empty()) break;
        round.read.insert(round.read.end(), chunk.bytes.begin(), chunk.bytes.end());
        round.repliedAt = chunk.at;
    }
    if (round.read.empty()) throw ExchangeFailure(ExchangeFailure::Case::noReply);
    if (!isServerReply(round.read, target.usesTLS)) throw ExchangeFailure(ExchangeFailure::Case::notTheServer);
    co_return round;
}

asio::awaitable<std::optional<std::chrono::nanoseconds>> secondRound(platform::net::Connection& connection,
                                                                     const FirstRound& first, const Target& target,
                                                                     Clock& clock) {
    if (target.usesTLS) co_return std::nullopt;
    Bytes head = first.read;
    while (!headerEnd(head)) {
        if (head.size() >= headLimit) co_return std::nullopt;
        Received chunk = co_await receiveChunk(connection, clock);
        if (chunk.bytes.empty()) co_return std::nullopt;
        head.insert(head.end(), chunk.bytes.begin(), chunk.bytes.end());
    }
    // Bytes past the head (a body) would be taken for the second reply.
    if (*headerEnd(head) != head.size()) co_return std::nullopt;
    if (!keepsConnectionOpen(head)) co_return std::nullopt;
    const ContinuousInstant sentAt = co_await send(request(target, true), connection, clock);
    Bytes reply;
    ContinuousInstant last = sentAt;
    while (reply.size() < httpJudgedBytes) {
        Received chunk = co_await receiveChunk(connection, clock);
        if (chunk.bytes.empty()) break;
        reply.insert(reply.end(), chunk.bytes.begin(), chunk.bytes.end());
        last = chunk.at;
    }
    if (!isServerReply(reply, false)) co_return std::nullopt;
    co_return last - sentAt;
}

bool isServerReply(const Bytes& bytes, bool tls) {
    if (tls) return bytes.size() >= 5 && (bytes[0] == 0x15 || bytes[0] == 0x16) && bytes[1] == 0x03;
    static constexpr std::string_view prefix = "HTTP/";
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::optional<std::size_t> headerEnd(const Bytes& bytes) {
    static constexpr std::uint8_t mark[] = {'\r', '\n', '\r', '\n'};
    auto found = std::search(bytes.begin(), bytes.end(), std::begin(mark), std::end(mark));
    if (found == bytes.end()) return std::nullopt;
    return static_cast<std::size_t>(found - bytes.begin()) + 4;
}

bool keepsConnectionOpen(const Bytes& head) {
    const std::string text = decodedLossily(head);
    std::string statusLine;
    std::string values;
    bool first = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        const std::string_view piece = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (first) {
            statusLine = piece;
            first = false;
        } else if (const std::size_t colon = piece.find(':'); colon != std::string_view::npos) {
            std::string_view name = piece.substr(0, colon);
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            if (lowercased(name) == "connection") {
                if (!values.empty()) values += ",";
                values += lowercased(piece.substr(colon + 1));
            }
        }
        if (end == std::string::npos) break;
        start = end + 2;
    }
    if (startsWith(statusLine, "HTTP/1.1")) return values.find("close") == std::string::npos;
    if (startsWith(statusLine, "HTTP/1.0")) return values.find("keep-alive") != std::string::npos;
    return false;
}

} // namespace muvelo::URLTestExchange
