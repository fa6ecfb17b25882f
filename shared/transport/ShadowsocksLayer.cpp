#include "shared/transport/ShadowsocksLayer.h"

#include "platform/net/ReadBuffers.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace muvelo {

namespace {

// Less than a whole chunk ends a burst: a bulk stream comes in full chunks, so what comes after a
// shorter message is most likely a pause, in which an idle flow's ciphers keep no key schedule (one is
// made again in well under a microsecond).
bool endsShadowsocksBurst(std::size_t size) { return size < shadowsocks::aeadChunkLimit; }

} // namespace

ShadowsocksLayer::ShadowsocksLayer(std::shared_ptr<const ShadowsocksLayerSettings> settings)
    : opening_(std::make_unique<Opening>(Opening{std::move(settings), Date()})),
      method_(opening_->settings->material.method) {}

void ShadowsocksLayer::start(ProxyLayerStack& stack, int index) {
    const ShadowsocksLayerSettings& settings = *opening_->settings;
    Bytes destination;
    try {
        destination = shadowsocks::address(settings.targetHost, settings.targetPort);
    } catch (...) {
        return fail(std::current_exception(), stack);
    }
    request_ = ShadowsocksRequestStream(settings.material, std::move(destination), settings.environment);
    requestMade_ = true;
    opening_->startedAt = settings.environment.now();
    stack.armWindow(index, settings.coalescingWindow);
}

void ShadowsocksLayer::firstWriteWindowElapsed(ProxyLayerStack& stack, int index) {
    if (requestMade_ && !request_.isOpen()) sendHead({}, stack, index);
}

void ShadowsocksLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_ || !requestMade_) return;
    if (!request_.isOpen()) return sendHead(std::move(data), stack, index);
    // Sealed over a pooled buffer that has room for it, so that no new one is filled first.
    Bytes sealed = platform::net::takeWriteBuffer(request_.sealedChunksSize(data.size()));
    try {
        request_.sealChunksOver(data, sealed);
    } catch (...) {
        return fail(std::current_exception(), stack);
    }
    const bool burstEnds = endsShadowsocksBurst(data.size());
    ProxyLayerStack::recycle(std::move(data));
    if (burstEnds) request_.releaseKeySchedules();
    stack.emitOutbound(std::move(sealed), index);
}

void ShadowsocksLayer::sendHead(Bytes firstPayload, ProxyLayerStack& stack, int index) {
    if (failed_ || !requestMade_) return;
    Bytes head, salt;
    try {
        head = request_.sealHead(firstPayload, &salt);
    } catch (...) {
        return fail(std::current_exception(), stack);
    }
    if (endsShadowsocksBurst(firstPayload.size())) request_.releaseKeySchedules();
    const ShadowsocksLayerSettings& settings = *opening_->settings;
    response_ = ShadowsocksResponseStream(settings.material, std::move(salt), settings.environment);
    responseMade_ = true;
    if (settings.onOpening) {
        const double elapsed = settings.environment.now().timeIntervalSince(opening_->startedAt) * 1000;
        settings.onOpening(elapsed > 0 ? static_cast<uint64_t>(std::floor(elapsed)) : 0, !firstPayload.empty());
    }
    // The streams have what they need of the settings; an idle flow's layer keeps none of them, nor
    // a window it no longer waits for.
    opening_.reset();
    stack.disarmWindow(index);
    stack.emitOutbound(std::move(head), index);
    if (!unread_.empty()) openInbound(std::exchange(unread_, Bytes()), stack, index);
}

void ShadowsocksLayer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    const bool burstEnds = endsShadowsocksBurst(data.size());
    if (!responseMade_) {
        // Kept until the request has left: the response stream is made with it.
        if (unread_.empty()) unread_ = std::move(data);
        else unread_.insert(unread_.end(), data.begin(), data.end());
        if (unread_.size() > earlyInboundLimit) {
            return fail(std::make_exception_ptr(ShadowsocksError::badReply(
                            "the server sent more than " + std::to_string(earlyInboundLimit) + " bytes before the request")),
                        stack);
        }
        return;
    }
    openInbound(std::move(data), stack, index, burstEnds);
}

// Opened where the arrival lies: only the part of a chunk an earlier arrival cut, and the part this
// one leaves for the next, are copied; every plaintext goes into one buffer, from the loop's pool
// when one there has room.
void ShadowsocksLayer::openInbound(Bytes data, ProxyLayerStack& stack, int index, bool burstEnded) {
    if (method_.family() == ShadowsocksMethod::Family::plain) {
        if (!data.empty()) stack.emitInbound(std::move(data), index, false);
        return;
    }
    if (unread_.size() + data.size() < response_.neededLength()) {
        // Not a whole part yet: kept, without a buffer for a plaintext that is not there.
        if (unread_.empty()) unread_ = std::move(data);
        else unread_.insert(unread_.end(), data.begin(), data.end());
        return;
    }
    Bytes output = platform::net::takeWriteBuffer(unread_.size() + data.size());
    std::size_t produced = 0;
    std::span<const uint8_t> rest(data);
    try {
        if (!unread_.empty()) {
            const std::size_t needed = response_.neededLength();
            const std::size_t taken = std::min(needed - unread_.size(), rest.size());
            unread_.insert(unread_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(taken));
            rest = rest.subspan(taken);
            if (unread_.size() == needed) {
                produced += response_.stepInto(unread_, output.data() + produced);
                unread_.clear();
            }
        }
        if (unread_.empty()) {
            for (std::size_t needed = response_.neededLength(); rest.size() >= needed; needed = response_.neededLength()) {
                produced += response_.stepInto(rest.first(needed), output.data() + produced);
                rest = rest.subspan(needed);
            }
            // An idle flow keeps no buffer for a part it is not waiting on.
            if (rest.empty()) Bytes().swap(unread_);
            else unread_.assign(rest.begin(), rest.end());
        }
    } catch (...) {
        ProxyLayerStack::recycle(std::move(output));
        return fail(std::current_exception(), stack);
    }
    ProxyLayerStack::recycle(std::move(data));
    // Not while a chunk is half read: its rest is on its way. Before the hand-on, which may end the layer.
    if (burstEnded && unread_.empty()) response_.releaseKeySchedules();
    if (produced == 0) return ProxyLayerStack::recycle(std::move(output));
    output.resize(produced);
    stack.emitInbound(std::move(output), index, false);
}

void ShadowsocksLayer::inputEnded(ProxyLayerStack& stack, int) {
    if (failed_ || method_.family() == ShadowsocksMethod::Family::plain) return;
    using State = ShadowsocksResponseStream::State;
    // Bytes waiting for the rest of their part, or a chunk whose length came without its payload; a
    // salt or response header that began and never finished.
    const State state = responseMade_ ? response_.state() : State::salt;
    if (unread_.empty() && state != State::payload && state != State::responseHeader) return;
    const char* part = state == State::salt ? "its salt" : state == State::responseHeader ? "its header" : "a chunk";
    fail(std::make_exception_ptr(ShadowsocksError::cutShort(part)), stack);
}

void ShadowsocksLayer::fail(std::exception_ptr error, ProxyLayerStack& stack) {
    if (failed_) return;
    failed_ = true;
    unread_.clear();
    unread_.shrink_to_fit();
    try {
        std::rethrow_exception(error);
    } catch (const ShadowsocksError&) {
    } catch (...) {
        error = std::make_exception_ptr(ShadowsocksError::decryptionFailed());
    }
    if (const auto& record = stack.record()) record->recordFailure(error);
    stack.fail();
}

} // namespace muvelo
