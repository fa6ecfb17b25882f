#include "shared/transport/TrojanUDPLayer.h"

#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/transport/TrojanUDPPacket.h"

namespace muvelo {

namespace {
constexpr std::size_t longestHeader = 2 + 255 + 6;
}

void TrojanUDPLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    stack.emitOutbound(std::move(data), index);
}

void TrojanUDPLayer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    pending_.insert(pending_.end(), data.begin(), data.end());
    std::size_t taken = 0;
    for (;;) {
        // The header alone decides; it is never longer than a name address and the six bytes after it.
        const std::size_t remaining = pending_.size() - taken;
        const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(taken);
        const Bytes head(from, from + static_cast<std::ptrdiff_t>(std::min(remaining, longestHeader)));
        const TrojanUDPPacket::Measure measured = TrojanUDPPacket::measure(head);
        if (std::holds_alternative<TrojanUDPPacket::NeedsMore>(measured)) break;
        if (const auto* malformed = std::get_if<TrojanUDPPacket::Malformed>(&measured)) {
            failed_ = true;
            pending_.clear();
            if (record_) record_->recordFailure(std::make_exception_ptr(TrojanError::malformedPacket(malformed->detail)));
            stack.fail();
            return;
        }
        const std::size_t total = std::get<std::size_t>(measured);
        if (remaining < total) break;
        Bytes packet(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                     pending_.begin() + static_cast<std::ptrdiff_t>(taken + total));
        taken += total;
        stack.emitInbound(std::move(packet), index, true);
        if (stack.isFinished()) return;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

void TrojanUDPLayer::inputEnded(ProxyLayerStack& stack, int) {
    if (failed_ || pending_.empty()) return;
    failed_ = true;
    pending_.clear();
    if (record_) {
        record_->recordFailure(std::make_exception_ptr(TrojanError::malformedPacket("cut short by the server's close")));
    }
    stack.fail();
}

} // namespace muvelo
