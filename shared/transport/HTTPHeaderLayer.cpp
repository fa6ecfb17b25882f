#include "shared/transport/HTTPHeaderLayer.h"

namespace muvelo {

void HTTPHeaderLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    if (requestSent_) return stack.emitOutbound(std::move(data), index);
    requestSent_ = true;
    Bytes write = settings_->requestHead();
    write.insert(write.end(), data.begin(), data.end());
    stack.emitOutbound(std::move(write), index);
}

void HTTPHeaderLayer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    if (responseRead_) return stack.emitInbound(std::move(data), index, false);
    head_.insert(head_.end(), data.begin(), data.end());
    std::optional<std::size_t> length;
    try {
        length = HTTPHeaderHead::parseResponseHead(head_);
    } catch (const HTTPHeaderError& error) {
        failed_ = true;
        head_ = Bytes{};
        if (const auto& record = settings_->record) record->recordFailure(std::make_exception_ptr(error));
        else if (const auto& stackRecord = stack.record()) stackRecord->recordFailure(std::make_exception_ptr(error));
        return stack.fail();
    }
    if (!length) return;
    responseRead_ = true;
    Bytes rest(head_.begin() + static_cast<std::ptrdiff_t>(*length), head_.end());
    head_ = Bytes{};
    if (!rest.empty()) stack.emitInbound(std::move(rest), index, false);
}

} // namespace muvelo
