#pragma once

// An HTTP/3 proxy for the tests, written from RFC 9114, RFC 9297 and RFC 9298 on top of the QUIC test
// server: CONNECT tunnels to TCP targets on 127.0.0.1, CONNECT-UDP with HTTP datagrams both ways (or
// DATAGRAM capsules on the stream when asked), and the refusals a test asks for. Besides real targets a
// tunnel may name the proxy itself: "echo.invalid" echoes, "discard.invalid" counts what it is sent and
// answers the count at the end, "source.invalid" sends `sourceBytes` of zeros. Its frame and field
// readers (h3wire, which the tests' XHTTP server shares) are its own, so that it shares no code with the
// client it tests; it reads the literal field lines the client writes and nothing else (anything else is
// answered 400).
//
// Everything runs on the server's thread except the readers of target sockets, which hand what they
// read to it.

#include "tests/support/QuicTestServer.h"
#include "tests/support/QuicTestTargets.h"
#include "tests/support/TestPKI.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::test {

// The wire of HTTP/3, written here again so that the test servers share no code with the client.
namespace h3wire {

inline void putVarint(Bytes& out, uint64_t v) {
    if (v < 64) {
        out.push_back(static_cast<uint8_t>(v));
    } else if (v < 16384) {
        out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
        out.push_back(static_cast<uint8_t>(v));
    } else if (v < (1u << 30)) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
    } else {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
    }
}
// The value and its length; none when the bytes end first.
inline std::optional<std::pair<uint64_t, std::size_t>> getVarint(const uint8_t* p, std::size_t n) {
    if (n == 0) return std::nullopt;
    const std::size_t length = std::size_t{1} << (p[0] >> 6);
    if (n < length) return std::nullopt;
    uint64_t v = p[0] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) v = (v << 8) | p[i];
    return std::make_pair(v, length);
}
inline Bytes frame(uint64_t type, const Bytes& payload) {
    Bytes out;
    putVarint(out, type);
    putVarint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
// ":status" as a literal with the static name reference of index 24.
inline Bytes statusHead(int status) {
    const std::string text = std::to_string(status);
    Bytes block{0x00, 0x00, 0x5f, 0x09, static_cast<uint8_t>(text.size())};
    block.insert(block.end(), text.begin(), text.end());
    return frame(0x01, block);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A HEADERS frame of literal field lines with literal names, none Huffman-coded.
inline Bytes headFrame(const Fields& fields) {
    Bytes block{0x00, 0x00};
    auto putPrefixed = [&block](uint8_t first, int bits, const std::string& text) {
        const uint64_t max = (uint64_t{1} << bits) - 1;
        uint64_t n = text.size();
        if (n < max) {
            block.push_back(static_cast<uint8_t>(first | n));
        } else {
            block.push_back(static_cast<uint8_t>(first | max));
            for (n -= max; n >= 128; n >>= 7) block.push_back(static_cast<uint8_t>(0x80 | (n & 0x7f)));
            block.push_back(static_cast<uint8_t>(n));
        }
        block.insert(block.end(), text.begin(), text.end());
    };
    for (const auto& [name, value] : fields) {
        putPrefixed(0x20, 3, name);
        putPrefixed(0x00, 7, value);
    }
    return frame(0x01, block);
}
inline std::string field(const Fields& fields, const std::string& name) {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return {};
}

inline bool readPrefix(const Bytes& b, std::size_t& at, int bits, uint64_t& out) {
    if (at >= b.size()) return false;
    const uint64_t max = (uint64_t{1} << bits) - 1;
    out = b[at++] & max;
    if (out < max) return true;
    for (int shift = 0; shift < 63; shift += 7) {
        if (at >= b.size()) return false;
        const uint8_t byte = b[at++];
        out += uint64_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}
inline std::optional<std::string> readLiteral(const Bytes& b, std::size_t& at, int bits, uint8_t huffman) {
    if (at >= b.size() || (b[at] & huffman)) return std::nullopt;
    uint64_t length = 0;
    if (!readPrefix(b, at, bits, length) || b.size() - at < length) return std::nullopt;
    std::string text(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    return text;
}
// A field section of literal field lines with literal names, as the client writes them; none for
// anything else.
inline std::optional<Fields> decodeHead(const Bytes& block) {
    if (block.size() < 2 || block[0] != 0 || block[1] != 0) return std::nullopt;
    Fields fields;
    std::size_t at = 2;
    while (at < block.size()) {
        if ((block[at] & 0xe0) != 0x20) return std::nullopt;
        auto name = readLiteral(block, at, 3, 0x08);
        if (!name) return std::nullopt;
        auto value = readLiteral(block, at, 7, 0x80);
        if (!value) return std::nullopt;
        fields.emplace_back(std::move(*name), std::move(*value));
    }
    return fields;
}

// The frames of one request stream as its bytes come: each HEADERS block whole, the payload of DATA
// frames as it arrives, every other frame skipped.
class FrameReader {
public:
    void feed(const uint8_t* p, std::size_t n, const std::function<void(const Bytes&)>& headers,
              const std::function<void(const uint8_t*, std::size_t)>& data) {
        Bytes carried;
        for (;;) {
            if (dataLeft_ > 0 || skipLeft_ > 0) {
                if (n == 0) return;
                uint64_t& left = dataLeft_ > 0 ? dataLeft_ : skipLeft_;
                const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(left, n));
                if (&left == &dataLeft_) data(p, take);
                left -= take;
                p += take;
                n -= take;
                continue;
            }
            buffer_.insert(buffer_.end(), p, p + n);
            n = 0;
            auto type = getVarint(buffer_.data(), buffer_.size());
            if (!type) return;
            auto length = getVarint(buffer_.data() + type->second, buffer_.size() - type->second);
            if (!length) return;
            const std::size_t header = type->second + length->second;
            if (type->first == 0x01) {
                if (buffer_.size() - header < length->first) return;
                const auto start = buffer_.begin() + static_cast<std::ptrdiff_t>(header);
                const Bytes block(start, start + static_cast<std::ptrdiff_t>(length->first));
                carried.assign(start + static_cast<std::ptrdiff_t>(length->first), buffer_.end());
                buffer_.clear();
                headers(block);
            } else {
                (type->first == 0x00 ? dataLeft_ : skipLeft_) = length->first;
                carried.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(header), buffer_.end());
                buffer_.clear();
            }
            if (carried.empty()) return;
            // `carried` is only written again once these bytes have been copied or passed on.
            p = carried.data();
            n = carried.size();
        }
    }

private:
    Bytes buffer_;
    uint64_t dataLeft_ = 0;
    uint64_t skipLeft_ = 0;
};

} // namespace h3wire

// A QUIC test server's settings for HTTP/3: the test PKI's "localhost" leaf, ALPN "h3".
inline QuicTestServerConfig http3ServerConfig(uint64_t maxStreamsBidi = 16) {
    QuicTestServerConfig c;
    c.certificateFile = pkiPath("server-chain.pem");
    c.keyFile = pkiPath("server.key");
    c.alpn = "h3";
    c.maxStreamsBidi = maxStreamsBidi;
    c.maxStreamsUni = 4;
    return c;
}

struct HTTP3TestProxyConfig {
    // The "proxy-authorization" value every request must carry; any when none.
    std::optional<std::string> authorization;
    int connectStatus = 200;
    int connectUDPStatus = 200;
    // By "host:port" of the CONNECT-UDP target.
    std::map<std::string, int> connectUDPStatusFor;
    bool answersUDPWithCapsules = false;
    uint64_t sourceBytes = 0;
};

class HTTP3TestProxy final : public QuicTestApplication {
public:
    using Fields = h3wire::Fields;

    explicit HTTP3TestProxy(HTTP3TestProxyConfig config = {}) : config_(std::move(config)) {}
    ~HTTP3TestProxy() override = default;

    // The server runs already when it is attached: its thread reads this.
    void attach(QuicTestServer& server) { server_.store(&server); }

    // The next `count` requests close their connection instead of being answered.
    void closeOnRequests(int count) { closings_ = count; }

    // Every request head received, in order.
    std::vector<Fields> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    enum class Mode { waiting, tcp, echo, discard, source, udp, closed };
    struct Stream {
        h3wire::FrameReader frames;
        Mode mode = Mode::waiting;
        std::unique_ptr<QuicTestTarget> target;
        uint64_t counted = 0;
        uint64_t sourceLeft = 0;
    };
    using Connection = std::map<int64_t, Stream>;

    static std::string field(const Fields& fields, const std::string& name) { return h3wire::field(fields, name); }
    static std::optional<std::pair<std::string, uint16_t>> hostPort(const std::string& authority) {
        const auto colon = authority.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        std::string host = authority.substr(0, colon);
        if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
        return std::make_pair(host, static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))));
    }
    static std::string unescape(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    void answer(QuicTestLink& link, int64_t id, Stream& stream, int status, bool end) {
        link.write(id, h3wire::statusHead(status), end);
        if (end) stream.mode = Mode::closed;
    }

    void startReader(QuicTestLink& link, int64_t id, Stream& stream) {
        const bool datagrams = stream.mode == Mode::udp;
        const bool capsules = config_.answersUDPWithCapsules;
        auto onData = [id, datagrams, capsules](QuicTestLink& l, Bytes payload, std::string, uint16_t) {
            if (!datagrams) return l.write(id, h3wire::frame(0x00, payload), false);
            Bytes value{0x00};
            value.insert(value.end(), payload.begin(), payload.end());
            // A DATAGRAM capsule (type 0) in a DATA frame (type 0) of the request stream.
            if (capsules) return l.write(id, h3wire::frame(0x00, h3wire::frame(0x00, value)), false);
            Bytes datagram;
            h3wire::putVarint(datagram, static_cast<uint64_t>(id) / 4);
            datagram.insert(datagram.end(), value.begin(), value.end());
            l.sendDatagram(std::move(datagram));
        };
        auto onEnd = [id](QuicTestLink& l, bool reset) { reset ? l.resetStream(id, 0x10c) : l.write(id, {}, true); };
        stream.target->read(*server_.load(), link.serial(), std::move(onData), std::move(onEnd));
    }

    void headersReceived(QuicTestLink& link, int64_t id, Stream& stream, const Bytes& block) {
        const std::optional<Fields> fields = h3wire::decodeHead(block);
        if (!fields) return answer(link, id, stream, 400, true);
        {
            std::lock_guard guard(lock_);
            requests_.push_back(*fields);
        }
        if (closings_ > 0) {
            --closings_;
            return link.close(0x100);  // H3_NO_ERROR, before any answer
        }
        if (config_.authorization && field(*fields, "proxy-authorization") != *config_.authorization)
            return answer(link, id, stream, 407, true);
        if (field(*fields, ":method") != "CONNECT") return answer(link, id, stream, 405, true);
        if (field(*fields, ":protocol") == "connect-udp") {
            // /.well-known/masque/udp/{host}/{port}/
            const std::string prefix = "/.well-known/masque/udp/";
            const std::string path = field(*fields, ":path");
            if (!path.starts_with(prefix)) return answer(link, id, stream, 400, true);
            const std::string rest = path.substr(prefix.size());
            const auto slash = rest.find('/');
            if (slash == std::string::npos) return answer(link, id, stream, 400, true);
            const std::string host = unescape(rest.substr(0, slash));
            const std::string port = rest.substr(slash + 1, rest.size() - slash - 2);
            int status = config_.connectUDPStatus;
            if (auto it = config_.connectUDPStatusFor.find(host + ":" + port); it != config_.connectUDPStatusFor.end())
                status = it->second;
            if (status != 200) return answer(link, id, stream, status, true);
            stream.target = QuicTestTarget::udpTo(host, static_cast<uint16_t>(std::stoi(port)));
            if (!stream.target) return answer(link, id, stream, 502, true);
            stream.mode = Mode::udp;
            answer(link, id, stream, 200, false);
            return startReader(link, id, stream);
        }
        if (config_.connectStatus != 200) return answer(link, id, stream, config_.connectStatus, true);
        const auto target = hostPort(field(*fields, ":authority"));
        if (!target) return answer(link, id, stream, 400, true);
        if (target->first == "echo.invalid") stream.mode = Mode::echo;
        else if (target->first == "discard.invalid") stream.mode = Mode::discard;
        else if (target->first == "source.invalid") {
            stream.mode = Mode::source;
            stream.sourceLeft = config_.sourceBytes;
        } else {
            stream.target = QuicTestTarget::tcp(target->first, target->second);
            if (!stream.target) return answer(link, id, stream, 502, true);
            stream.mode = Mode::tcp;
        }
        answer(link, id, stream, 200, false);
        if (stream.mode == Mode::tcp) startReader(link, id, stream);
    }

    void data(QuicTestLink& link, int64_t id, Stream& stream, const uint8_t* p, std::size_t n) {
        switch (stream.mode) {
        case Mode::tcp: stream.target->send(p, n); return;
        case Mode::echo: return link.write(id, h3wire::frame(0x00, Bytes(p, p + n)), false);
        case Mode::discard: stream.counted += n; return;
        default: return;
        }
    }

    void finished(QuicTestLink& link, int64_t id, Stream& stream) {
        switch (stream.mode) {
        case Mode::tcp: stream.target->shutdownWrite(); return;
        case Mode::echo: return link.write(id, {}, true);
        case Mode::discard: {
            const std::string count = std::to_string(stream.counted);
            return link.write(id, h3wire::frame(0x00, Bytes(count.begin(), count.end())), true);
        }
        default: return;
        }
    }

public:
    void streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) override {
        Stream& stream = connections_[link.serial()][id];
        link.consumed(id, n);
        feed(link, id, stream, p, n);
        if (fin) finished(link, id, stream);
    }

    void feed(QuicTestLink& link, int64_t id, Stream& stream, const uint8_t* p, std::size_t n) {
        stream.frames.feed(
            p, n,
            [&](const Bytes& block) {
                if (stream.mode == Mode::waiting) headersReceived(link, id, stream, block);
            },
            [&](const uint8_t* bytes, std::size_t size) { data(link, id, stream, bytes, size); });
    }

    void streamClosed(QuicTestLink& link, int64_t id) override {
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        auto stream = connection->second.find(id);
        if (stream == connection->second.end()) return;
        connection->second.erase(stream);
    }

    void datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) override {
        auto quarter = h3wire::getVarint(p, n);
        if (!quarter) return;
        auto context = h3wire::getVarint(p + quarter->second, n - quarter->second);
        if (!context || context->first != 0) return;
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        auto stream = connection->second.find(static_cast<int64_t>(quarter->first * 4));
        if (stream == connection->second.end() || stream->second.mode != Mode::udp) return;
        const std::size_t at = quarter->second + context->second;
        stream->second.target->send(p + at, n - at);
    }

    void connectionClosed(QuicTestLink& link) override {
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        connections_.erase(connection);
    }

    void flushed(QuicTestLink& link) override {
        auto connection = connections_.find(link.serial());
        if (connection == connections_.end()) return;
        constexpr uint64_t chunk = 64 * 1024;
        for (auto& [id, stream] : connection->second) {
            if (stream.mode != Mode::source || stream.sourceLeft == 0) continue;
            while (stream.sourceLeft > 0 && link.unsent(id) < 4 * chunk) {
                const uint64_t n = std::min(chunk, stream.sourceLeft);
                stream.sourceLeft -= n;
                link.write(id, h3wire::frame(0x00, Bytes(static_cast<std::size_t>(n), 0)), stream.sourceLeft == 0);
            }
        }
    }

private:
    HTTP3TestProxyConfig config_;
    std::atomic<QuicTestServer*> server_{nullptr};
    std::map<uint64_t, Connection> connections_;
    std::mutex lock_;
    std::vector<Fields> requests_;
    std::atomic<int> closings_{0};
};

} // namespace muvelo::test
