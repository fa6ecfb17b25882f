/*
 * Inbound bytes gather in pending_ until they form whole XUDP frames, and frames with a payload
 * are passed up unchanged; outbound data goes through as it is. A malformed frame, a decoding
 * error or an end frame fails the layer, after which both directions drop what they are given.
 */
#include "shared/transport/XUDPLayer.h"

#include "shared/protocols/vless/XUDPError.h"
#include "shared/transport/XUDPPacket.h"

#include <algorithm>
#include <variant>

namespace muvelo {

XUDPLayer::XUDPLayer(std::shared_ptr<ProxyLayerRecord> record) : record_(std::move(record)) {}

void XUDPLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    stack.emitOutbound(std::move(data), index);
}

void XUDPLayer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    pending_.insert(pending_.end(), data.begin(), data.end());
    // Offset of the first byte not yet consumed; the buffer is trimmed once after the loop. With
    // 250 bytes holding two frames of 100 and part of a third, it goes from 0 to 100 to 200, and
    // 50 bytes stay.
    std::size_t at = 0;
    // Checked before each frame, so no more are raised once the stack has finished.
    while (!stack.isFinished()) {
        // The length needs at most the two lengths and the metadata, so only those bytes are looked at.
        const std::size_t peek = std::min(pending_.size() - at, 2 + XUDPPacket::maximumMetadata + 2);
        const auto front = pending_.begin() + static_cast<std::ptrdiff_t>(at);
        const XUDPPacket::Length length = XUDPPacket::frameLength(Bytes(front, front + static_cast<std::ptrdiff_t>(peek)));
        if (const auto* malformed = std::get_if<XUDPPacket::Malformed>(&length)) {
            failWith(std::make_exception_ptr(XUDPError::malformedFrame(malformed->detail)), stack);
            return;
        }
        const auto* whole = std::get_if<std::size_t>(&length);
        // Either the length cannot be told yet or the frame is incomplete; the rest waits for the
        // next call.
        if (!whole || pending_.size() - at < *whole) break;
        Bytes frameBytes(front, front + static_cast<std::ptrdiff_t>(*whole));
        at += *whole;
        XUDPPacket::Frame frame;
        try {
            frame = XUDPPacket::decode(frameBytes);
        } catch (...) {
            failWith(std::current_exception(), stack);
            return;
        }
        if (frame.status == XUDPPacket::Status::end) {
            failWith(std::make_exception_ptr(XUDPError::endedByServer()), stack);
            return;
        }
        // The relay decodes the frame again to learn the datagram's source, so it rises whole.
        if (frame.status != XUDPPacket::Status::keepAlive && !frame.payload.empty())
            stack.emitInbound(std::move(frameBytes), index, true);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void XUDPLayer::failWith(std::exception_ptr error, ProxyLayerStack& stack) {
    if (failed_) return;
    // Set before the calls below, so a call that comes back into this layer returns at once and
    // the first error is the one recorded.
    failed_ = true;
    if (record_) record_->recordFailure(error);
    stack.fail();
}

} // namespace muvelo
