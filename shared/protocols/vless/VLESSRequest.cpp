#include "shared/protocols/vless/VLESSRequest.h"

#include "shared/protocols/vless/VLESSError.h"

#include <string>

namespace muvelo {

std::optional<VLESSRequest::Command> VLESSRequest::commandFromByte(uint8_t byte) {
    if (byte < 1 || byte > 3) return std::nullopt;
    return static_cast<Command>(byte);
}

Bytes VLESSRequest::addons(VLESSFlow flow) {
    if (flow == VLESSFlow::none) return {};
    // Field 1, wire type 2 (length-delimited), holding the flow text.
    const std::string_view text = rawValue(flow);
    Bytes out{0x0A, static_cast<uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::optional<std::size_t> VLESSRequest::responseHeaderLength(const Bytes& received) {
    if (received.empty()) return std::nullopt;
    if (received[0] != version) throw VLESSError::badReply("version " + std::to_string(received[0]));
    if (received.size() < 2) return std::nullopt;
    return std::size_t(received[1]) + 2;
}

Bytes VLESSRequest::frameDatagram(const Bytes& payload) {
    if (payload.size() > maximumDatagram) throw VLESSError::datagramTooLarge(static_cast<std::int64_t>(payload.size()));
    Bytes frame;
    frame.reserve(2 + payload.size());
    frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<uint8_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<Bytes> VLESSRequest::splitDatagrams(Bytes& buffer) {
    std::vector<Bytes> datagrams;
    std::size_t at = 0;
    while (buffer.size() - at >= 2) {
        const std::size_t length = (std::size_t(buffer[at]) << 8) | buffer[at + 1];
        if (buffer.size() - at - 2 < length) break;
        const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(at + 2);
        datagrams.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(length));
        at += 2 + length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    return datagrams;
}

} // namespace muvelo
