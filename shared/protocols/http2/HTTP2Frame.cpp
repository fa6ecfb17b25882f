#include "shared/protocols/http2/HTTP2Frame.h"

#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http2/LossyUTF8.h"

#include <algorithm>
#include <array>

namespace muvelo {

namespace {

HTTP2Error failure(uint32_t code, std::string text) { return HTTP2Error::connectionError(code, std::move(text)); }

void appendUInt32(Bytes& out, uint32_t value) {
    const auto bytes = bigEndianBytes(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

uint32_t uint32BigEndian(std::span<const uint8_t> bytes, std::size_t offset) {
    return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) | (uint32_t{bytes[offset + 2]} << 8) |
           uint32_t{bytes[offset + 3]};
}

std::array<uint8_t, 4> bigEndianBytes(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

const Bytes& HTTP2Frame::connectionPreface() {
    static const Bytes* const preface = [] {
        const std::string text = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        return new Bytes(text.begin(), text.end());
    }();
    return *preface;
}

const HTTP2Frame& HTTP2Frame::settingsAck() {
    static const HTTP2Frame* const frame = new HTTP2Frame{settingsType, ack, 0, {}};
    return *frame;
}

HTTP2Frame HTTP2Frame::settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries) {
    HTTP2Frame frame{settingsType, 0, 0, {}};
    frame.payload.reserve(entries.size() * 6);
    for (const auto& [identifier, value] : entries) {
        frame.payload.push_back(static_cast<uint8_t>(identifier >> 8));
        frame.payload.push_back(static_cast<uint8_t>(identifier));
        appendUInt32(frame.payload, value);
    }
    return frame;
}

HTTP2Frame HTTP2Frame::windowUpdate(uint32_t streamID, uint32_t increment) {
    HTTP2Frame frame{windowUpdateType, 0, streamID & streamIDMask, {}};
    appendUInt32(frame.payload, increment & streamIDMask);
    return frame;
}

HTTP2Frame HTTP2Frame::rstStream(uint32_t streamID, uint32_t errorCode) {
    HTTP2Frame frame{rstStreamType, 0, streamID & streamIDMask, {}};
    appendUInt32(frame.payload, errorCode);
    return frame;
}

HTTP2Frame HTTP2Frame::goAway(uint32_t lastStreamID, uint32_t errorCode, const std::string& debugText) {
    HTTP2Frame frame{goAwayType, 0, 0, {}};
    frame.payload.reserve(8 + debugText.size());
    appendUInt32(frame.payload, lastStreamID & streamIDMask);
    appendUInt32(frame.payload, errorCode);
    frame.payload.insert(frame.payload.end(), debugText.begin(), debugText.end());
    return frame;
}

std::vector<HTTP2Frame> HTTP2Frame::headerBlockFrames(uint32_t streamID, const Bytes& block, bool endStreamFlag,
                                                       std::size_t largestFrame) {
    const std::size_t chunk = largestFrame < 2 ? 1 : largestFrame;
    std::vector<HTTP2Frame> frames;
    std::size_t offset = 0;
    do {
        const std::size_t length = std::min(chunk, block.size() - offset);
        HTTP2Frame frame;
        frame.type = frames.empty() ? headers : continuation;
        frame.flags = frames.empty() && endStreamFlag ? endStream : 0;
        frame.streamID = streamID & streamIDMask;
        frame.payload.assign(block.begin() + static_cast<std::ptrdiff_t>(offset),
                             block.begin() + static_cast<std::ptrdiff_t>(offset + length));
        frames.push_back(std::move(frame));
        offset += length;
    } while (offset < block.size());
    frames.back().flags |= endHeaders;
    return frames;
}

namespace {

void appendFrame(Bytes& out, uint8_t type, uint8_t flags, uint32_t streamID, std::span<const uint8_t> payload) {
    const std::size_t length = payload.size();
    const std::size_t needed = out.size() + HTTP2Frame::headerLength + length;
    if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
    out.push_back(static_cast<uint8_t>(length >> 16));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(type);
    out.push_back(flags);
    appendUInt32(out, streamID & HTTP2Frame::streamIDMask);
    out.insert(out.end(), payload.begin(), payload.end());
}

} // namespace

void HTTP2Frame::appendEncoded(Bytes& out, const HTTP2Frame& frame) {
    appendFrame(out, frame.type, frame.flags, frame.streamID, frame.payload);
}

void HTTP2Frame::appendData(Bytes& out, uint32_t streamID, uint8_t flags, std::span<const uint8_t> data) {
    appendFrame(out, HTTP2Frame::data, flags, streamID, data);
}

Bytes HTTP2Frame::encoded(const HTTP2Frame& frame) {
    Bytes out;
    appendEncoded(out, frame);
    return out;
}

std::vector<std::pair<uint16_t, uint32_t>> HTTP2Frame::settingsEntries(const HTTP2Frame& frame) {
    if (frame.streamID != 0)
        throw failure(HTTP2ErrorCode::protocolError, "SETTINGS on stream " + std::to_string(frame.streamID));
    if (frame.flags & ack) {
        if (!frame.payload.empty()) throw failure(HTTP2ErrorCode::frameSizeError, "a SETTINGS ACK with a payload");
        return {};
    }
    if (frame.payload.size() % 6 != 0)
        throw failure(HTTP2ErrorCode::frameSizeError,
                      "SETTINGS of " + std::to_string(frame.payload.size()) + " bytes");
    std::vector<std::pair<uint16_t, uint32_t>> entries;
    entries.reserve(frame.payload.size() / 6);
    for (std::size_t offset = 0; offset < frame.payload.size(); offset += 6) {
        const auto identifier = static_cast<uint16_t>((frame.payload[offset] << 8) | frame.payload[offset + 1]);
        entries.emplace_back(identifier, uint32BigEndian(frame.payload, offset + 2));
    }
    return entries;
}

uint32_t HTTP2Frame::windowIncrement(std::span<const uint8_t> payload) {
    if (payload.size() != 4)
        throw failure(HTTP2ErrorCode::frameSizeError, "WINDOW_UPDATE of " + std::to_string(payload.size()) + " bytes");
    const uint32_t increment = uint32BigEndian(payload, 0) & streamIDMask;
    if (increment == 0) throw failure(HTTP2ErrorCode::protocolError, "a WINDOW_UPDATE of 0");
    return increment;
}

uint32_t HTTP2Frame::resetCode(const HTTP2Frame& frame) {
    if (frame.streamID == 0) throw failure(HTTP2ErrorCode::protocolError, "RST_STREAM on stream 0");
    if (frame.payload.size() != 4)
        throw failure(HTTP2ErrorCode::frameSizeError,
                      "RST_STREAM of " + std::to_string(frame.payload.size()) + " bytes");
    return uint32BigEndian(frame.payload, 0);
}

HTTP2Frame::GoAwayContent HTTP2Frame::goAwayContent(const HTTP2Frame& frame) {
    if (frame.streamID != 0)
        throw failure(HTTP2ErrorCode::protocolError, "GOAWAY on stream " + std::to_string(frame.streamID));
    if (frame.payload.size() < 8)
        throw failure(HTTP2ErrorCode::frameSizeError, "GOAWAY of " + std::to_string(frame.payload.size()) + " bytes");
    GoAwayContent content;
    content.lastStreamID = uint32BigEndian(frame.payload, 0) & streamIDMask;
    content.errorCode = uint32BigEndian(frame.payload, 4);
    const std::span<const uint8_t> rest(frame.payload.data() + 8, std::min<std::size_t>(frame.payload.size() - 8, 256));
    content.debugText = lossyUTF8(rest);
    return content;
}

std::array<uint8_t, 8> HTTP2Frame::pingData(const HTTP2Frame& frame) {
    if (frame.streamID != 0)
        throw failure(HTTP2ErrorCode::protocolError, "PING on stream " + std::to_string(frame.streamID));
    if (frame.payload.size() != 8)
        throw failure(HTTP2ErrorCode::frameSizeError, "PING of " + std::to_string(frame.payload.size()) + " bytes");
    std::array<uint8_t, 8> data{};
    std::copy(frame.payload.begin(), frame.payload.end(), data.begin());
    return data;
}

std::span<const uint8_t> HTTP2Frame::contentPayload(uint8_t type, uint8_t flags, std::span<const uint8_t> payload) {
    std::size_t padLength = 0;
    if (flags & padded) {
        if (payload.empty()) throw failure(HTTP2ErrorCode::frameSizeError, "a padded frame with no pad length");
        padLength = payload[0];
        payload = payload.subspan(1);
    }
    if (type == headers && (flags & priorityFlag)) {
        if (payload.size() < 5) throw failure(HTTP2ErrorCode::frameSizeError, "HEADERS too short for its priority");
        payload = payload.subspan(5);
    }
    if (payload.size() < padLength)
        throw failure(HTTP2ErrorCode::protocolError, "padding of " + std::to_string(padLength) +
                                                         " bytes in a payload of " + std::to_string(payload.size()));
    return payload.first(payload.size() - padLength);
}

void HTTP2FrameReader::append(std::span<const uint8_t> bytes) {
    if (start_ > 0 && start_ >= buffer_.size() - start_) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<HTTP2Frame> HTTP2FrameReader::nextFrame() {
    const std::size_t available = buffer_.size() - start_;
    if (available < HTTP2Frame::headerLength) return std::nullopt;
    const uint8_t* head = buffer_.data() + start_;
    const std::size_t length = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
    if (length > maxFrameSize_)
        throw failure(HTTP2ErrorCode::frameSizeError, "a frame of " + std::to_string(length) + " bytes, over " +
                                                          std::to_string(maxFrameSize_));
    if (available < HTTP2Frame::headerLength + length) return std::nullopt;
    HTTP2Frame frame;
    frame.type = head[3];
    frame.flags = head[4];
    frame.streamID = uint32BigEndian(std::span<const uint8_t>(head, 9), 5) & HTTP2Frame::streamIDMask;
    frame.payload.assign(head + HTTP2Frame::headerLength, head + HTTP2Frame::headerLength + length);
    start_ += HTTP2Frame::headerLength + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return frame;
}

int64_t HTTP2PeerSettings::apply(const std::vector<std::pair<uint16_t, uint32_t>>& entries) {
    const int64_t before = initialWindowSize;
    for (const auto& [identifier, value] : entries) {
        switch (identifier) {
        case headerTableSizeID:
            headerTableSize = value;
            break;
        case enablePushID:
            if (value > 1) throw failure(HTTP2ErrorCode::protocolError, "ENABLE_PUSH " + std::to_string(value));
            break;
        case maxConcurrentStreamsID:
            maxConcurrentStreams = value;
            break;
        case initialWindowSizeID:
            if (value > 2147483647u)
                throw failure(HTTP2ErrorCode::flowControlError, "INITIAL_WINDOW_SIZE " + std::to_string(value));
            initialWindowSize = value;
            break;
        case maxFrameSizeID:
            if (value < 16384 || value > 16777215)
                throw failure(HTTP2ErrorCode::protocolError, "MAX_FRAME_SIZE " + std::to_string(value));
            maxFrameSize = value;
            break;
        case maxHeaderListSizeID:
            maxHeaderListSize = value;
            break;
        case enableConnectProtocolID:
            if (value == 1) enablesConnectProtocol = true;
            break;
        default:
            break;
        }
    }
    return initialWindowSize - before;
}

} // namespace muvelo
