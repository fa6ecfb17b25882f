#pragma once

// The messages of the Hysteria 2 protocol as this client writes and reads them: the authentication
// request and reply over HTTP/3, the TCP request and response at the head of each stream, and UDP
// messages in QUIC datagrams with their fragments. Parse failures are QUICWireError.

#include "platform/foundation/Bytes.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/http3/QPACK.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace muvelo {

// Bytes read as one big-endian number (0 for none): random draws and the fixed fields of UDP messages.
uint64_t hysteria2BigEndian(const Bytes& bytes);
// lower + (two random bytes, big-endian) modulo (upper - lower); upper above lower.
int64_t hysteria2RandomInteger(int64_t lower, int64_t upper, const ProxyCodecEnvironment& environment);
// Letters and digits, one per random byte.
Bytes hysteria2PaddingText(int64_t length, const ProxyCodecEnvironment& environment);

// "host:port", an IPv6 literal in brackets.
std::string hysteria2Address(const std::string& host, uint16_t port);
std::optional<std::pair<std::string, uint16_t>> hysteria2SplitAddress(std::string_view address);

// Throws QUICWireError::malformed for an address of 0 or more than 2,048 bytes.
Bytes hysteria2TCPRequest(const std::string& host, uint16_t port, const ProxyCodecEnvironment& environment);

struct Hysteria2TCPResponse {
    static constexpr uint64_t maximumMessage = 2048;
    static constexpr uint64_t maximumPadding = 4096;

    struct Parsed {
        uint8_t status = 0;  // 0: the server reached the destination
        std::string message;
        int64_t length = 0;  // the bytes the whole response takes at the stream's front
        friend bool operator==(const Parsed&, const Parsed&) = default;
    };
    // Either complete, or the number of bytes the stream must hold before it can be read further.
    struct Front {
        std::optional<Parsed> complete;
        int64_t atLeast = 0;
        friend bool operator==(const Front&, const Front&) = default;
    };
    // Throws QUICWireError::malformed for a message or padding over its limit.
    static Front front(std::span<const uint8_t> received);
};

struct Hysteria2Auth {
    static constexpr int64_t successStatus = 233;

    struct BytesPerSecond {
        uint64_t value = 0;
        friend bool operator==(const BytesPerSecond&, const BytesPerSecond&) = default;
    };
    struct Unlimited {
        friend bool operator==(const Unlimited&, const Unlimited&) = default;
    };
    struct Auto {
        friend bool operator==(const Auto&, const Auto&) = default;
    };
    struct Unstated {
        friend bool operator==(const Unstated&, const Unstated&) = default;
    };
    using ServerReceiveRate = std::variant<BytesPerSecond, Unlimited, Auto, Unstated>;

    struct Reply {
        int64_t status = 0;
        bool relaysUDP = false;
        ServerReceiveRate serverReceiveRate = Unstated{};
        friend bool operator==(const Reply&, const Reply&) = default;
    };

    // The seven fields of the request head; the padding is longer without salamander.
    static std::vector<HTTP3HeaderField> requestFields(const std::string& password, std::optional<int64_t> downloadMbps,
                                                       bool salamander, const ProxyCodecEnvironment& environment);
    // The request head as one HEADERS frame.
    static Bytes requestHeadFrame(const std::string& password, std::optional<int64_t> downloadMbps, bool salamander,
                                  const ProxyCodecEnvironment& environment);
    // The control stream's type and an empty SETTINGS frame: no HTTP/3 setting is announced.
    static Bytes controlStreamPreface();

    // The reply head from everything the request stream gave so far; none while its HEADERS frame is
    // not whole. Throws Hysteria2Error::malformedReply.
    static std::optional<std::vector<HTTP3HeaderField>> replyHead(std::span<const uint8_t> received);
    // Names compared without regard to case. Throws QUICWireError::malformed "a reply without a status".
    static Reply reply(const std::vector<HTTP3HeaderField>& fields);
};

struct Hysteria2UDPMessage {
    static constexpr uint64_t maximumAddress = 2048;

    uint32_t sessionID = 0;
    uint16_t packetID = 0;
    uint8_t fragmentID = 0;
    uint8_t fragmentCount = 1;
    std::string address;  // "host:port"
    Bytes payload;

    friend bool operator==(const Hysteria2UDPMessage&, const Hysteria2UDPMessage&) = default;

    int64_t headerSize() const;
    Bytes encoded() const;
    // One QUIC datagram; throws QUICWireError.
    static Hysteria2UDPMessage decode(std::span<const uint8_t> datagram);
    // Fragments of at most `maxSize` encoded bytes; the message itself when it fits; none when it
    // cannot be split (no room for payload, or more than 255 fragments).
    std::vector<Hysteria2UDPMessage> fragments(int64_t maxSize, uint16_t packetID) const;
};

// Joins the fragments of one packet at a time per UDP session.
class Hysteria2Defragmenter {
public:
    std::optional<Hysteria2UDPMessage> add(Hysteria2UDPMessage message);
    // The payload bytes of the one packet being joined.
    std::size_t heldBytes() const;

private:
    uint16_t packetID_ = 0;
    std::vector<std::optional<Bytes>> pieces_;
    int64_t received_ = 0;
};

} // namespace muvelo
