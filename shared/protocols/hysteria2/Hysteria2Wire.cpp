#include "shared/protocols/hysteria2/Hysteria2Wire.h"

#include "shared/protocols/http2/HeaderCompressionError.h"
#include "shared/protocols/http2/LossyUTF8.h"
#include "shared/protocols/http3/HTTP3Frame.h"
#include "shared/protocols/hysteria2/Hysteria2Error.h"
#include "shared/protocols/quic/QUICWire.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace muvelo {

namespace {

constexpr std::string_view paddingAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const HTTP3HeaderField* field(const std::vector<HTTP3HeaderField>& fields, std::string_view lowerName) {
    for (const auto& f : fields)
        if (lowered(f.name) == lowerName) return &f;
    return nullptr;
}

// Decimal digits after an optional sign, nothing else.
template <class Integer>
std::optional<Integer> readDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void appendText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

} // namespace

uint64_t hysteria2BigEndian(const Bytes& bytes) {
    uint64_t value = 0;
    for (const uint8_t b : bytes) value = (value << 8) | b;
    return value;
}

int64_t hysteria2RandomInteger(int64_t lower, int64_t upper, const ProxyCodecEnvironment& environment) {
    const uint64_t v = hysteria2BigEndian(environment.randomBytes(2));
    return lower + static_cast<int64_t>(v % static_cast<uint64_t>(upper - lower));
}

Bytes hysteria2PaddingText(int64_t length, const ProxyCodecEnvironment& environment) {
    Bytes text = length > 0 ? environment.randomBytes(length) : Bytes{};
    for (uint8_t& b : text) b = static_cast<uint8_t>(paddingAlphabet[b % paddingAlphabet.size()]);
    return text;
}

std::string hysteria2Address(const std::string& host, uint16_t port) {
    if (host.find(':') != std::string::npos && !host.starts_with('['))
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::optional<std::pair<std::string, uint16_t>> hysteria2SplitAddress(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view portText = address.substr(colon + 1);
    if (portText.empty() || portText.front() == '+' || portText.front() == '-') return std::nullopt;
    const auto port = readDecimal<uint16_t>(portText);
    if (!port) return std::nullopt;
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::pair{std::string(host), *port};
}

Bytes hysteria2TCPRequest(const std::string& host, uint16_t port, const ProxyCodecEnvironment& environment) {
    const std::string address = hysteria2Address(host, port);
    if (address.empty() || address.size() > Hysteria2UDPMessage::maximumAddress)
        throw QUICWireError::malformed("an address of " + std::to_string(address.size()) + " bytes");
    const Bytes padding = hysteria2PaddingText(hysteria2RandomInteger(64, 512, environment), environment);
    Bytes out;
    out.reserve(16 + address.size() + padding.size());
    appendQUICVarInt(out, 0x401);
    appendQUICVarInt(out, address.size());
    appendText(out, address);
    // The length of what was drawn, so the stream stays readable whatever the random source gave.
    appendQUICVarInt(out, padding.size());
    out.insert(out.end(), padding.begin(), padding.end());
    return out;
}

Hysteria2TCPResponse::Front Hysteria2TCPResponse::front(std::span<const uint8_t> received) {
    const auto n = static_cast<int64_t>(received.size());
    if (n < 2) return {std::nullopt, 2};
    const int64_t l1 = quicVarIntLength(received[1]);
    if (n < 1 + l1) return {std::nullopt, 1 + l1};
    QUICByteReader reader(received.subspan(1));
    const auto messageLength = static_cast<int64_t>(reader.readLength(maximumMessage));
    const int64_t p = 1 + l1 + messageLength;
    if (n < p + 1) return {std::nullopt, p + 1};
    const int64_t l2 = quicVarIntLength(received[static_cast<std::size_t>(p)]);
    if (n < p + l2) return {std::nullopt, p + l2};
    QUICByteReader paddingReader(received.subspan(static_cast<std::size_t>(p)));
    const auto paddingLength = static_cast<int64_t>(paddingReader.readLength(maximumPadding));
    const int64_t total = p + l2 + paddingLength;
    if (n < total) return {std::nullopt, total};
    Parsed parsed;
    parsed.status = received[0];
    parsed.message = lossyUTF8(received.subspan(static_cast<std::size_t>(1 + l1), static_cast<std::size_t>(messageLength)));
    parsed.length = total;
    return {parsed, 0};
}

std::vector<HTTP3HeaderField> Hysteria2Auth::requestFields(const std::string& password, std::optional<int64_t> downloadMbps,
                                                           bool salamander, const ProxyCodecEnvironment& environment) {
    const uint64_t receiveRate =
        downloadMbps && *downloadMbps > 0 ? static_cast<uint64_t>(*downloadMbps) * 125000u : 0;
    const Bytes padding = hysteria2PaddingText(hysteria2RandomInteger(256, salamander ? 768 : 2048, environment), environment);
    return {{":method", "POST"},
            {":scheme", "https"},
            {":authority", "hysteria"},
            {":path", "/auth"},
            {"hysteria-auth", password},
            {"hysteria-cc-rx", std::to_string(receiveRate)},
            {"hysteria-padding", std::string(padding.begin(), padding.end())}};
}

Bytes Hysteria2Auth::requestHeadFrame(const std::string& password, std::optional<int64_t> downloadMbps, bool salamander,
                                      const ProxyCodecEnvironment& environment) {
    return HTTP3Frame::encode(0x01, encodeQPACKFieldSection(requestFields(password, downloadMbps, salamander, environment)));
}

Bytes Hysteria2Auth::controlStreamPreface() { return HTTP3Frame::controlStreamPreface({}); }

std::optional<std::vector<HTTP3HeaderField>> Hysteria2Auth::replyHead(std::span<const uint8_t> received) {
    HTTP3Frame::Parsed parsed;
    try {
        parsed = HTTP3Frame::parseFrames(received);
    } catch (const QUICWireError& error) {
        throw Hysteria2Error::malformedReply("the auth reply's frames: " + std::string(error.what()));
    }
    const auto headers = std::find_if(parsed.frames.begin(), parsed.frames.end(),
                                      [](const HTTP3Frame& frame) { return frame.type == 0x01; });
    if (headers == parsed.frames.end()) return std::nullopt;
    try {
        return decodeQPACKAnswer(headers->payload);
    } catch (const QUICWireError& error) {
        throw Hysteria2Error::malformedReply("the auth reply's headers: " + std::string(error.what()));
    }
}

Hysteria2Auth::Reply Hysteria2Auth::reply(const std::vector<HTTP3HeaderField>& fields) {
    Reply reply;
    const HTTP3HeaderField* status = field(fields, ":status");
    std::optional<int64_t> statusValue;
    if (status) {
        // An optional sign, then decimal digits only.
        std::string_view text = status->value;
        bool negative = false;
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            if (auto value = readDecimal<int64_t>(text)) statusValue = negative ? -*value : *value;
        }
    }
    if (!statusValue) throw QUICWireError::malformed("a reply without a status");
    reply.status = *statusValue;

    reply.serverReceiveRate = Unstated{};
    if (const HTTP3HeaderField* rate = field(fields, "hysteria-cc-rx")) {
        const std::string text = lowered(rate->value);
        if (text == "auto") {
            reply.serverReceiveRate = Auto{};
        } else if (auto n = text == "-0" ? std::optional<uint64_t>(0) : readDecimal<uint64_t>(text)) {
            if (*n == 0) reply.serverReceiveRate = Unlimited{};
            else reply.serverReceiveRate = BytesPerSecond{*n};
        }
    }
    if (const HTTP3HeaderField* udp = field(fields, "hysteria-udp")) {
        const std::string text = lowered(udp->value);
        reply.relaysUDP = text == "1" || text == "t" || text == "true";
    }
    return reply;
}

int64_t Hysteria2UDPMessage::headerSize() const {
    return 8 + static_cast<int64_t>(encodeQUICVarInt(address.size()).size()) + static_cast<int64_t>(address.size());
}

Bytes Hysteria2UDPMessage::encoded() const {
    Bytes out;
    out.reserve(static_cast<std::size_t>(headerSize()) + payload.size());
    out.push_back(static_cast<uint8_t>(sessionID >> 24));
    out.push_back(static_cast<uint8_t>(sessionID >> 16));
    out.push_back(static_cast<uint8_t>(sessionID >> 8));
    out.push_back(static_cast<uint8_t>(sessionID));
    out.push_back(static_cast<uint8_t>(packetID >> 8));
    out.push_back(static_cast<uint8_t>(packetID));
    out.push_back(fragmentID);
    out.push_back(fragmentCount);
    appendQUICVarInt(out, address.size());
    appendText(out, address);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Hysteria2UDPMessage Hysteria2UDPMessage::decode(std::span<const uint8_t> datagram) {
    QUICByteReader reader(datagram);
    Hysteria2UDPMessage message;
    message.sessionID = static_cast<uint32_t>(hysteria2BigEndian(reader.readBytes(4)));
    message.packetID = static_cast<uint16_t>(hysteria2BigEndian(reader.readBytes(2)));
    const Bytes fragment = reader.readBytes(2);
    message.fragmentID = fragment[0];
    message.fragmentCount = fragment[1];
    const uint64_t addressLength = reader.readLength(maximumAddress);
    if (addressLength == 0) throw QUICWireError::malformed("a UDP message without an address");
    message.address = lossyUTF8(reader.readBytes(static_cast<int64_t>(addressLength)));
    if (reader.remaining() == 0) throw QUICWireError::malformed("a UDP message without a payload");
    message.payload = reader.readBytes(static_cast<int64_t>(reader.remaining()));
    return message;
}

std::vector<Hysteria2UDPMessage> Hysteria2UDPMessage::fragments(int64_t maxSize, uint16_t packet) const {
    const int64_t header = headerSize();
    const auto length = static_cast<int64_t>(payload.size());
    if (header + length <= maxSize) return {*this};
    const int64_t room = maxSize - header;
    if (room <= 0) return {};
    const int64_t count = (length + room - 1) / room;
    if (count == 0 || count > 255) return {};
    std::vector<Hysteria2UDPMessage> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        Hysteria2UDPMessage piece;
        piece.sessionID = sessionID;
        piece.packetID = packet;
        piece.fragmentID = static_cast<uint8_t>(i);
        piece.fragmentCount = static_cast<uint8_t>(count);
        piece.address = address;
        const auto from = payload.begin() + static_cast<std::ptrdiff_t>(i * room);
        const auto to = payload.begin() + static_cast<std::ptrdiff_t>(std::min((i + 1) * room, length));
        piece.payload.assign(from, to);
        out.push_back(std::move(piece));
    }
    return out;
}

std::optional<Hysteria2UDPMessage> Hysteria2Defragmenter::add(Hysteria2UDPMessage message) {
    if (message.fragmentCount < 2) return message;
    if (message.fragmentID >= message.fragmentCount) return std::nullopt;
    if (message.packetID != packetID_ || message.fragmentCount != pieces_.size()) {
        packetID_ = message.packetID;
        pieces_.assign(message.fragmentCount, std::nullopt);
        received_ = 0;
    }
    auto& slot = pieces_[message.fragmentID];
    if (slot) return std::nullopt;
    slot = std::move(message.payload);
    if (++received_ < static_cast<int64_t>(pieces_.size())) return std::nullopt;
    Hysteria2UDPMessage whole;
    whole.sessionID = message.sessionID;
    whole.packetID = message.packetID;
    whole.fragmentID = 0;
    whole.fragmentCount = 1;
    whole.address = std::move(message.address);
    for (const auto& piece : pieces_) whole.payload.insert(whole.payload.end(), piece->begin(), piece->end());
    return whole;
}

std::size_t Hysteria2Defragmenter::heldBytes() const {
    std::size_t held = 0;
    for (const auto& piece : pieces_)
        if (piece) held += piece->size();
    return held;
}

} // namespace muvelo
