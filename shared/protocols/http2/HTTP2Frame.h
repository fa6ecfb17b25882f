#pragma once

// The wire layer of the HTTP/2 client: frames, their builders and validating readers, the reader that
// cuts frames out of the received bytes, and the record of the server's SETTINGS. Every check fails
// with HTTP2Error::connectionError, which ends the connection.

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

uint32_t uint32BigEndian(std::span<const uint8_t> bytes, std::size_t offset);
std::array<uint8_t, 4> bigEndianBytes(uint32_t value);

struct HTTP2Frame {
    enum Type : uint8_t {
        data = 0x0,
        headers = 0x1,
        priority = 0x2,
        rstStreamType = 0x3,
        settingsType = 0x4,
        pushPromise = 0x5,
        ping = 0x6,
        goAwayType = 0x7,
        windowUpdateType = 0x8,
        continuation = 0x9
    };
    static constexpr uint8_t ack = 0x01;
    static constexpr uint8_t endStream = 0x01;
    static constexpr uint8_t endHeaders = 0x04;
    static constexpr uint8_t padded = 0x08;
    static constexpr uint8_t priorityFlag = 0x20;
    static constexpr std::size_t headerLength = 9;
    static constexpr uint32_t streamIDMask = 0x7fffffff;

    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t streamID = 0;  // reserved top bit always clear
    Bytes payload;

    friend bool operator==(const HTTP2Frame&, const HTTP2Frame&) = default;

    static const Bytes& connectionPreface();
    static const HTTP2Frame& settingsAck();

    static HTTP2Frame settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries);
    static HTTP2Frame windowUpdate(uint32_t streamID, uint32_t increment);
    static HTTP2Frame rstStream(uint32_t streamID, uint32_t errorCode);
    static HTTP2Frame goAway(uint32_t lastStreamID, uint32_t errorCode, const std::string& debugText);
    // One HEADERS frame, then CONTINUATION frames of at most `largestFrame` bytes (1 when below 2).
    static std::vector<HTTP2Frame> headerBlockFrames(uint32_t streamID, const Bytes& block, bool endStream,
                                                      std::size_t largestFrame);

    // The 9-byte header and the payload; callers keep the payload within the peer's frame size.
    static Bytes encoded(const HTTP2Frame& frame);
    static void appendEncoded(Bytes& out, const HTTP2Frame& frame);
    // One DATA frame of `data`, without making a frame of it first.
    static void appendData(Bytes& out, uint32_t streamID, uint8_t flags, std::span<const uint8_t> data);

    // Validating readers of received payloads.
    static std::vector<std::pair<uint16_t, uint32_t>> settingsEntries(const HTTP2Frame& frame);
    static uint32_t windowIncrement(std::span<const uint8_t> payload);
    static uint32_t resetCode(const HTTP2Frame& frame);
    struct GoAwayContent {
        uint32_t lastStreamID = 0;
        uint32_t errorCode = 0;
        std::string debugText;
    };
    static GoAwayContent goAwayContent(const HTTP2Frame& frame);
    static std::array<uint8_t, 8> pingData(const HTTP2Frame& frame);
    // DATA or HEADERS payload without pad length, priority fields and padding.
    static std::span<const uint8_t> contentPayload(uint8_t type, uint8_t flags, std::span<const uint8_t> payload);
};

class HTTP2FrameReader {
public:
    explicit HTTP2FrameReader(std::size_t maxFrameSize = 16384) : maxFrameSize_(maxFrameSize) {}

    void append(std::span<const uint8_t> bytes);
    // The next whole frame, or none while the buffer holds no whole frame. An oversized length fails as
    // soon as its header is there.
    std::optional<HTTP2Frame> nextFrame();
    std::size_t maxFrameSize() const noexcept { return maxFrameSize_; }
    std::size_t buffered() const noexcept { return buffer_.size() - start_; }

private:
    std::size_t maxFrameSize_;
    Bytes buffer_;
    std::size_t start_ = 0;  // bytes before it are consumed; compacted when they outweigh the rest
};

struct HTTP2PeerSettings {
    static constexpr uint16_t headerTableSizeID = 0x1, enablePushID = 0x2, maxConcurrentStreamsID = 0x3,
                              initialWindowSizeID = 0x4, maxFrameSizeID = 0x5, maxHeaderListSizeID = 0x6,
                              enableConnectProtocolID = 0x8;

    int64_t headerTableSize = 4096;
    std::optional<int64_t> maxConcurrentStreams;
    int64_t initialWindowSize = 65535;
    int64_t maxFrameSize = 16384;
    std::optional<int64_t> maxHeaderListSize;
    bool enablesConnectProtocol = false;

    friend bool operator==(const HTTP2PeerSettings&, const HTTP2PeerSettings&) = default;

    // Applies in order (pairs before a failing one stay applied); returns the change of the initial window.
    int64_t apply(const std::vector<std::pair<uint16_t, uint32_t>>& entries);
};

} // namespace muvelo
