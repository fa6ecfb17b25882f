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
// read to it. The proxy is compiled once, in HTTP3TestProxy.cpp.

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

    explicit HTTP3TestProxy(HTTP3TestProxyConfig config = {});
    ~HTTP3TestProxy() override;

    // The server runs already when it is attached: its thread reads this.
    void attach(QuicTestServer& server);

    // The next `count` requests close their connection instead of being answered.
    void closeOnRequests(int count);

    // Every request head received, in order.
    std::vector<Fields> requests();

    void streamData(QuicTestLink& link, int64_t id, const uint8_t* p, std::size_t n, bool fin) override;
    void streamClosed(QuicTestLink& link, int64_t id) override;
    void datagram(QuicTestLink& link, const uint8_t* p, std::size_t n) override;
    void connectionClosed(QuicTestLink& link) override;
    void flushed(QuicTestLink& link) override;

private:
    class Core;
    std::unique_ptr<Core> core_;
};

} // namespace muvelo::test
