// Cuts arbitrary bytes into HTTP/2 frames, fed in uneven chunks, and runs every frame through the
// reader of its type, as the session does. Besides staying in bounds: no frame is longer than the
// reader's limit, a refusal is always the connection error, and the payload left after padding and
// priority is a piece of the frame's own payload.
#include "shared/protocols/http2/HTTP2Error.h"
#include "shared/protocols/http2/HTTP2Frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using muvelo::HTTP2Error;
using muvelo::HTTP2Frame;

void check(bool condition) {
    if (!condition) std::abort();
}

void readFrame(const HTTP2Frame& frame, muvelo::HTTP2PeerSettings& peer) {
    switch (frame.type) {
    case HTTP2Frame::data:
    case HTTP2Frame::headers: {
        const auto content = HTTP2Frame::contentPayload(frame.type, frame.flags, frame.payload);
        check(content.size() <= frame.payload.size());
        check(content.empty() || (content.data() >= frame.payload.data() &&
                                  content.data() + content.size() <= frame.payload.data() + frame.payload.size()));
        break;
    }
    case HTTP2Frame::rstStreamType:
        HTTP2Frame::resetCode(frame);
        break;
    case HTTP2Frame::settingsType: {
        const auto entries = HTTP2Frame::settingsEntries(frame);
        check(entries.size() * 6 == frame.payload.size());
        peer.apply(entries);
        check(peer.maxFrameSize >= 16384 && peer.maxFrameSize <= 16777215);
        check(peer.initialWindowSize <= 2147483647);
        break;
    }
    case HTTP2Frame::ping:
        HTTP2Frame::pingData(frame);
        break;
    case HTTP2Frame::goAwayType:
        check(HTTP2Frame::goAwayContent(frame).debugText.size() <= 3 * 256);
        break;
    case HTTP2Frame::windowUpdateType:
        check(HTTP2Frame::windowIncrement(frame.payload) <= 0x7fffffff);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    muvelo::HTTP2FrameReader reader(16384);
    muvelo::HTTP2PeerSettings peer;
    std::size_t offset = 0;
    std::size_t chunk = 1;
    try {
        while (offset < size) {
            const std::size_t take = std::min(chunk, size - offset);
            reader.append(std::span<const uint8_t>(data + offset, take));
            offset += take;
            chunk = chunk * 3 % 4099 + 1;
            while (auto frame = reader.nextFrame()) {
                check(frame->payload.size() <= reader.maxFrameSize());
                check((frame->streamID & 0x80000000u) == 0);
                try {
                    readFrame(*frame, peer);
                } catch (const HTTP2Error& error) {
                    check(error.kind() == HTTP2Error::Case::connectionError);
                }
            }
        }
    } catch (const HTTP2Error& error) {
        check(error.kind() == HTTP2Error::Case::connectionError);
    }
    check(reader.buffered() <= 9 + reader.maxFrameSize() + 4099);
    return 0;
}
