#include "shared/transport/VLESSLayer.h"

#include "shared/protocols/vless/VLESSError.h"
#include "shared/transport/ProxyAddressCodec.h"

namespace muvelo {

namespace {

using VLESSCommand = VLESSRequest::Command;

void appendVLESSPort(Bytes& out, uint16_t port) {
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
}

} // namespace

VLESSLayer::VLESSLayer(std::shared_ptr<const VLESSLayerSettings> settings) : settings_(std::move(settings)) {}

Bytes VLESSLayer::requestHeader(const VLESSLayerSettings& settings) {
    std::optional<Bytes> address;
    if (settings.command != VLESSCommand::mux) {
        address = encodeProxyAddress(settings.targetHost, ProxyAddressStyle::v2ray);
        if (!address) throw VLESSError::addressTooLong();
    }
    // A udp connection never carries the flow: Vision pads streams only.
    const Bytes addons = VLESSRequest::addons(settings.command == VLESSCommand::udp ? VLESSFlow::none : settings.flow);
    Bytes head;
    head.reserve(1 + 16 + 1 + addons.size() + 1 + 2 + (address ? address->size() : 0));
    head.push_back(VLESSRequest::version);
    head.insert(head.end(), settings.userID.bytes.begin(), settings.userID.bytes.end());
    head.push_back(static_cast<uint8_t>(addons.size()));
    head.insert(head.end(), addons.begin(), addons.end());
    head.push_back(static_cast<uint8_t>(settings.command));
    if (address) {
        appendVLESSPort(head, settings.targetPort);
        head.insert(head.end(), address->begin(), address->end());
    }
    return head;
}

void VLESSLayer::start(ProxyLayerStack& stack, int index) {
    if (failed_) return;
    try {
        head_ = requestHeader(*settings_);
    } catch (...) {
        failWith(std::current_exception(), stack);
        return;
    }
    // Vision above arms its own window on streams, and its first write carries this header down.
    if (settings_->command == VLESSCommand::udp || settings_->flow != VLESSFlow::vision)
        stack.armWindow(index, settings_->firstWriteWindow);
}

void VLESSLayer::firstWriteWindowElapsed(ProxyLayerStack& stack, int index) {
    if (failed_ || headSent_ || !head_) return;
    headSent_ = true;
    stack.emitOutbound(*head_, index);
}

void VLESSLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    if (settings_->command == VLESSCommand::udp) {
        try {
            data = VLESSRequest::frameDatagram(data);
        } catch (...) {
            failWith(std::current_exception(), stack);
            return;
        }
    }
    if (headSent_) {
        stack.emitOutbound(std::move(data), index);
    } else if (head_) {
        headSent_ = true;
        // The header and the first payload leave as one piece.
        Bytes piece = std::move(*head_);
        head_.reset();
        piece.insert(piece.end(), data.begin(), data.end());
        stack.emitOutbound(std::move(piece), index);
    }
}

void VLESSLayer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    const bool datagrams = settings_->command == VLESSCommand::udp;
    if (headRead_ && !datagrams) {
        stack.emitInbound(std::move(data), index, false);
        return;
    }
    if (pending_.empty()) pending_ = std::move(data);
    else pending_.insert(pending_.end(), data.begin(), data.end());
    if (!headRead_) {
        std::optional<std::size_t> length;
        try {
            length = VLESSRequest::responseHeaderLength(pending_);
        } catch (...) {
            failWith(std::current_exception(), stack);
            return;
        }
        if (!length || pending_.size() < *length) return;
        headRead_ = true;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*length));
    }
    if (datagrams) {
        deliverDatagrams(stack, index);
    } else if (!pending_.empty()) {
        stack.emitInbound(std::exchange(pending_, {}), index, false);
    }
}

void VLESSLayer::deliverDatagrams(ProxyLayerStack& stack, int index) {
    for (Bytes& datagram : VLESSRequest::splitDatagrams(pending_)) {
        if (stack.isFinished()) return;
        // The stack lets an empty datagram rise from the top layer only: a layer above takes bytes.
        stack.emitInbound(std::move(datagram), index, true);
    }
}

void VLESSLayer::inputEnded(ProxyLayerStack& stack, int) {
    if (failed_ || pending_.empty()) return;
    // Bytes left over are a head or a datagram that never completed.
    failWith(std::make_exception_ptr(VLESSError::cutShort(headRead_ ? "a datagram" : "its head")), stack);
}

bool VLESSLayer::switchToDirectCopy(ProxyLayerDirection direction, ProxyLayerStack& stack, int index) {
    if (failed_ || settings_->command == VLESSCommand::udp || settings_->flow != VLESSFlow::vision || !headSent_ ||
        !headRead_)
        return false;
    return stack.switchBelowToDirectCopy(direction, index);
}

void VLESSLayer::failWith(std::exception_ptr error, ProxyLayerStack& stack) {
    if (failed_) return;
    failed_ = true;
    if (settings_->record) settings_->record->recordFailure(error);
    stack.fail();
}

} // namespace muvelo
