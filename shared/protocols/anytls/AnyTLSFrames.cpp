#include "shared/protocols/anytls/AnyTLSFrames.h"

#include "platform/crypto/Digest.h"
#include "platform/socks5/SOCKS5Wire.h"
#include "shared/protocols/anytls/detail/AnyTLSText.h"
#include "shared/protocols/http2/LossyUTF8.h"

#include <algorithm>

namespace muvelo {

namespace {

void appendFrame(Bytes& out, AnyTLSCommand command, std::uint32_t streamID, std::span<const std::uint8_t> payload) {
    out.push_back(static_cast<std::uint8_t>(command));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(streamID >> shift));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

std::optional<Bytes> AnyTLSFraming::encodeFrame(AnyTLSCommand command, std::uint32_t streamID,
                                                std::span<const std::uint8_t> payload) {
    if (payload.size() > maxPayload) return std::nullopt;
    Bytes out;
    out.reserve(headerSize + payload.size());
    appendFrame(out, command, streamID, payload);
    return out;
}

Bytes AnyTLSFraming::pushFrames(std::span<const std::uint8_t> payload, std::uint32_t streamID) {
    Bytes out;
    out.reserve(payload.size() + headerSize * (payload.size() / maxPayload + 1));
    do {
        const std::size_t piece = std::min(payload.size(), maxPayload);
        appendFrame(out, AnyTLSCommand::push, streamID, payload.first(piece));
        payload = payload.subspan(piece);
    } while (!payload.empty());
    return out;
}

std::optional<Bytes> AnyTLSFraming::streamOpening(std::uint32_t streamID, std::string_view host, std::uint16_t port) {
    const auto address = platform::socks5::Address::ofHost(host);
    if (!address) return std::nullopt;
    Bytes destination;
    address->appendTo(destination);
    destination.push_back(static_cast<std::uint8_t>(port >> 8));
    destination.push_back(static_cast<std::uint8_t>(port));
    Bytes out;
    appendFrame(out, AnyTLSCommand::syn, streamID, {});
    appendFrame(out, AnyTLSCommand::push, streamID, destination);
    return out;
}

Bytes AnyTLSFraming::authentication(std::string_view password, std::int64_t paddingLength) {
    const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(paddingLength, 0, 65535));
    Bytes out = platform::crypto::SHA256::hash(
        platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.resize(out.size() + length, 0);
    return out;
}

Bytes AnyTLSFraming::settingsText(std::string_view paddingDigest, const std::optional<std::string>& client) {
    std::string text = "v=" + std::to_string(protocolVersion);
    if (client) text += "\nclient=" + *client;
    text += "\npadding-md5=";
    text += paddingDigest;
    return Bytes(text.begin(), text.end());
}

std::optional<std::map<std::string, std::string>> AnyTLSFraming::settingsPairs(std::span<const std::uint8_t> bytes) {
    const std::string_view text = asText(bytes);
    if (lossyUTF8(bytes) != text) return std::nullopt;
    std::map<std::string, std::string> pairs;
    for (const auto line : anytls_detail::lines(text)) {
        const auto parts = anytls_detail::pieces(line, '=', 1);
        if (parts.size() == 2) pairs[std::string(parts[0])] = std::string(parts[1]);
    }
    return pairs;
}

std::optional<std::int64_t> AnyTLSFraming::serverVersion(std::span<const std::uint8_t> settings) {
    const auto pairs = settingsPairs(settings);
    if (!pairs) return std::nullopt;
    const auto found = pairs->find("v");
    if (found == pairs->end()) return std::nullopt;
    return anytls_detail::decimal(found->second);
}

void AnyTLSFrameReader::append(std::span<const std::uint8_t> bytes) {
    if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::pair<std::uint8_t, std::uint32_t>> AnyTLSFrameReader::nextHeader() const {
    if (buffer_.size() - consumed_ < AnyTLSFraming::headerSize) return std::nullopt;
    const std::uint8_t* at = buffer_.data() + consumed_;
    return std::pair{at[0], std::uint32_t{at[1]} << 24 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 8 | at[4]};
}

std::optional<AnyTLSFrame> AnyTLSFrameReader::next() {
    const std::size_t available = buffer_.size() - consumed_;
    if (available < AnyTLSFraming::headerSize) return std::nullopt;
    const std::uint8_t* at = buffer_.data() + consumed_;
    const std::size_t length = std::size_t{at[5]} << 8 | at[6];
    if (available - AnyTLSFraming::headerSize < length) return std::nullopt;
    AnyTLSFrame frame;
    frame.command = at[0];
    frame.streamID = std::uint32_t{at[1]} << 24 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 8 | at[4];
    frame.payload.assign(at + AnyTLSFraming::headerSize, at + AnyTLSFraming::headerSize + length);
    consumed_ += AnyTLSFraming::headerSize + length;
    return frame;
}

} // namespace muvelo
