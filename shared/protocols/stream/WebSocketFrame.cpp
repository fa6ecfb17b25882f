#include "shared/protocols/stream/WebSocketFrame.h"

#include <cstring>
#include <string>
#include <utility>

namespace muvelo {

namespace {

bool frameIsControl(WebSocketOpcode opcode) { return static_cast<uint8_t>(opcode) >= 8; }

std::optional<WebSocketOpcode> frameOpcode(uint8_t value) {
    switch (value) {
    case 0: case 1: case 2: case 8: case 9: case 10: return static_cast<WebSocketOpcode>(value);
    default: return std::nullopt;
    }
}

// XORs the bytes with the key, starting at key byte `phase`; eight bytes at a time, as masking is on the
// path of every byte carried.
void applyMask(uint8_t* data, std::size_t count, const std::array<uint8_t, 4>& key, std::size_t phase) {
    uint8_t rotated[8];
    for (std::size_t i = 0; i < 8; ++i) rotated[i] = key[(phase + i) % 4];
    uint64_t word = 0;
    std::memcpy(&word, rotated, 8);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < count; ++i) data[i] ^= rotated[i % 8];
}

} // namespace

Bytes encodeWebSocketFrame(std::span<const uint8_t> payload, WebSocketOpcode opcode, std::array<uint8_t, 4> maskKey) {
    Bytes frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode)));
    const uint64_t length = payload.size();
    if (length <= 125) {
        frame.push_back(static_cast<uint8_t>(0x80 | length));
    } else if (length <= 0xFFFF) {
        frame.push_back(0x80 | 126);
        frame.push_back(static_cast<uint8_t>(length >> 8));
        frame.push_back(static_cast<uint8_t>(length));
    } else {
        frame.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(length >> shift));
    }
    frame.insert(frame.end(), maskKey.begin(), maskKey.end());
    const std::size_t start = frame.size();
    frame.insert(frame.end(), payload.begin(), payload.end());
    applyMask(frame.data() + start, payload.size(), maskKey, 0);
    return frame;
}

std::size_t WebSocketFrameReader::readHeader(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2) return 0;
    if ((bytes[0] & 0x70) != 0) throw WebSocketError::malformedFrame("reserved bits set (no extension was agreed)");
    const std::optional<WebSocketOpcode> opcode = frameOpcode(bytes[0] & 0x0F);
    if (!opcode) throw WebSocketError::malformedFrame("unknown opcode " + std::to_string(bytes[0] & 0x0F));
    std::size_t used = 2;
    uint64_t length = bytes[1] & 0x7F;
    if (length >= 126) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (bytes.size() < used + extra) return 0;
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | bytes[used + i];
        used += extra;
        if (length >> 63) throw WebSocketError::malformedFrame("a length with its top bit set");
    }
    if (frameIsControl(*opcode)) {
        if ((bytes[0] & 0x80) == 0) throw WebSocketError::malformedFrame("a fragmented control frame");
        if (length > controlPayloadLimit) {
            throw WebSocketError::malformedFrame("a control frame of " + std::to_string(length) + " bytes");
        }
    }
    std::optional<std::array<uint8_t, 4>> maskKey;
    if (bytes[1] & 0x80) {
        if (bytes.size() < used + 4) return 0;
        maskKey.emplace();
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.begin() + static_cast<std::ptrdiff_t>(used + 4),
                  maskKey->begin());
        used += 4;
    }
    frame_ = Frame{*opcode, maskKey, length, 0, {}};
    return used;
}

template <class OnData>
void WebSocketFrameReader::parse(std::span<uint8_t> input, std::size_t& position, std::vector<Event>& events,
                                 OnData&& onData) {
    for (;;) {
        if (!frame_) {
            const std::size_t used = readHeader(input.subspan(position));
            if (used == 0) break;
            position += used;
        }
        Frame& frame = *frame_;
        const std::size_t available = input.size() - position;
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(frame.remaining, available));
        if (frame.remaining > 0 && n == 0) break;
        uint8_t* piece = input.data() + position;
        position += n;
        if (frame.maskKey) {
            applyMask(piece, n, *frame.maskKey, frame.maskPhase);
            frame.maskPhase = static_cast<uint8_t>((frame.maskPhase + n) % 4);
        }
        if (frameIsControl(frame.opcode)) {
            frame.control.insert(frame.control.end(), piece, piece + n);
        } else if (n > 0) {
            onData(piece, n);
        }
        frame.remaining -= n;
        if (frame.remaining > 0) break;
        Frame done = std::move(frame);
        frame_.reset();
        if (done.opcode == WebSocketOpcode::close) {
            std::optional<uint16_t> code;
            if (done.control.size() >= 2) code = static_cast<uint16_t>((done.control[0] << 8) | done.control[1]);
            events.push_back(Close{code});
            closed_ = true;
            break;
        }
        if (done.opcode == WebSocketOpcode::ping) events.push_back(Ping{std::move(done.control)});
    }
}

std::vector<WebSocketFrameReader::Event> WebSocketFrameReader::feed(std::span<const uint8_t> input) {
    std::vector<Event> events;
    if (closed_) return events;
    // Unmasked in a copy of its own: only an incomplete header waits in the buffer, and the input is the caller's.
    Bytes bytes = std::exchange(buffer_, Bytes{});
    bytes.insert(bytes.end(), input.begin(), input.end());
    std::size_t position = 0;
    parse(bytes, position, events, [&events](const uint8_t* piece, std::size_t n) {
        events.push_back(Data{Bytes(piece, piece + n)});
    });
    if (!closed_) buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(position), bytes.end());
    return events;
}

std::size_t WebSocketFrameReader::feedInPlace(Bytes& bytes, std::size_t from, std::vector<Event>& controls) {
    if (closed_) return from;
    // An incomplete header left over goes in front of the new bytes (seldom: headers are a few bytes).
    if (!buffer_.empty()) {
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(from), buffer_.begin(), buffer_.end());
        buffer_.clear();
    }
    std::size_t position = from;
    std::size_t end = from;
    // Each payload moves down over the headers before it; it never moves up.
    parse(bytes, position, controls, [&bytes, &end](const uint8_t* piece, std::size_t n) {
        if (piece != bytes.data() + end) std::memmove(bytes.data() + end, piece, n);
        end += n;
    });
    if (!closed_) buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(position), bytes.end());
    return end;
}

} // namespace muvelo
