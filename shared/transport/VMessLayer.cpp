#include "shared/transport/VMessLayer.h"

#include "platform/net/ReadBuffers.h"
#include "shared/protocols/vless/VMessError.h"

#include <utility>

namespace muvelo {

VMessLayer::VMessLayer(std::shared_ptr<VMessLayerSettings> settings) : settings_(std::move(settings)) {}

void VMessLayer::start(ProxyLayerStack& stack, int index) {
    if (failed_) return;
    try {
        request_.emplace(settings_->userID, settings_->security, settings_->command, settings_->targetHost,
                         settings_->targetPort, settings_->environment);
        response_.emplace(request_->session());
    } catch (...) {
        request_.reset();
        response_.reset();
        return fail(std::current_exception(), stack);
    }
    stack.armWindow(index, settings_->firstWriteWindow);
}

void VMessLayer::firstWriteWindowElapsed(ProxyLayerStack& stack, int index) {
    if (failed_ || !request_ || request_->isOpen()) return;
    openRequest({}, stack, index);
}

void VMessLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_ || !request_) return;
    if (!request_->isOpen()) return openRequest(data, stack, index);
    // Sealed over a pooled buffer that has room for it, so that no new one is filled first.
    Bytes sealed = platform::net::takeWriteBuffer(request_->sealedBodyBound(data.size()));
    try {
        request_->sealBodyOver(data, sealed);
    } catch (...) {
        return fail(std::current_exception(), stack);
    }
    ProxyLayerStack::recycle(std::move(data));
    stack.emitOutbound(std::move(sealed), index);
}

void VMessLayer::openRequest(const Bytes& data, ProxyLayerStack& stack, int index) {
    Bytes out;
    try {
        out = request_->sealHeader();
        request_->sealBody(data, out);
    } catch (...) {
        return fail(std::current_exception(), stack);
    }
    stack.emitOutbound(std::move(out), index);
}

void VMessLayer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_ || !response_) return;
    if (settings_->command != VMessStream::Command::udp) {
        // A stream's chunks are opened where they arrived, and their payloads handed up in the same buffer.
        try {
            response_->readInPlace(data);
        } catch (...) {
            return fail(std::current_exception(), stack);
        }
        if (!data.empty()) stack.emitInbound(std::move(data), index, false);
        else ProxyLayerStack::recycle(std::move(data));
        return;
    }
    std::vector<Bytes> pieces;
    try {
        pieces = response_->read(data);
    } catch (...) {
        return fail(std::current_exception(), stack);
    }
    // Each chunk the server sent is one datagram.
    for (Bytes& piece : pieces) {
        if (failed_ || stack.isFinished()) return;
        stack.emitInbound(std::move(piece), index, true);
    }
}

void VMessLayer::inputEnded(ProxyLayerStack& stack, int) {
    if (failed_ || !response_) return;
    if (std::optional<std::string> part = response_->unfinishedPart())
        fail(std::make_exception_ptr(VMessError::cutShort(*part)), stack);
}

void VMessLayer::fail(std::exception_ptr error, ProxyLayerStack& stack) {
    if (failed_) return;
    failed_ = true;
    const std::shared_ptr<ProxyLayerRecord>& record = settings_->record ? settings_->record : stack.record();
    if (record) record->recordFailure(error);
    stack.fail();
}

} // namespace muvelo
