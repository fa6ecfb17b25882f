#include "shared/transport/WebSocketLayer.h"

#include "shared/protocols/stream/WebSocketHandshake.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

namespace muvelo {

namespace {

constexpr std::size_t upgradeKeyLength = 16;
constexpr std::size_t upgradeStatusPrefix = 5;  // "HTTP/"

} // namespace

bool WebSocketLayer::isWebSocket() const {
    return std::holds_alternative<WebSocketLayerSettings::Mode::WebSocket>(settings_->mode.value);
}

void WebSocketLayer::start(ProxyLayerStack& stack, int index) {
    bool waitForPayload = false;
    if (const auto* webSocket = std::get_if<WebSocketLayerSettings::Mode::WebSocket>(&settings_->mode.value)) {
        key_ = base64Encoded(settings_->environment.randomBytes(upgradeKeyLength));
        waitForPayload = webSocket->earlyData >= 1;
    } else {
        waitForPayload = std::get<WebSocketLayerSettings::Mode::HTTPUpgrade>(settings_->mode.value).fastOpen;
    }
    if (!waitForPayload) {
        // The server answers before any data flows: the connection is ready once it has. With early data
        // or fast open the first payload must ride with the request, and it comes only once the
        // connection is ready; those modes are held to the answer window alone.
        stack.awaitAnswer(index);
        return sendRequest(std::nullopt, stack, index);
    }
    stack.armWindow(index, settings_->firstWriteWindow);
}

// The one window of the layer: first the wait for a payload, then, once the request is out, the wait
// for the server's answer.
void WebSocketLayer::firstWriteWindowElapsed(ProxyLayerStack& stack, int index) {
    if (failed_ || upgraded_) return;
    if (!requestSent_) return sendRequest(std::nullopt, stack, index);
    failWith(WebSocketError::unanswered(settings_->answerWindow / 1000), stack);
}

void WebSocketLayer::sendRequest(std::optional<Bytes> payload, ProxyLayerStack& stack, int index) {
    requestSent_ = true;
    WebSocketHandshake::Request request{settings_->path, settings_->host, settings_->headers, key_, std::nullopt};
    Bytes behind;
    if (const auto* webSocket = std::get_if<WebSocketLayerSettings::Mode::WebSocket>(&settings_->mode.value)) {
        if (payload && webSocket->earlyData >= 1) {
            const std::size_t early = std::min(payload->size(), static_cast<std::size_t>(webSocket->earlyData));
            request.earlyData = WebSocketHandshake::Request::EarlyData{
                webSocket->headerName, Bytes(payload->begin(), payload->begin() + static_cast<std::ptrdiff_t>(early))};
            if (early < payload->size()) hold(Bytes(payload->begin() + static_cast<std::ptrdiff_t>(early), payload->end()), stack);
        } else if (payload) {
            hold(std::move(*payload), stack);
        }
    } else if (payload) {
        behind = std::move(*payload);
    }
    Bytes write = WebSocketHandshake::encodeRequest(request);
    write.insert(write.end(), behind.begin(), behind.end());
    stack.armWindow(index, settings_->answerWindow);
    stack.emitOutbound(std::move(write), index);
}

void WebSocketLayer::handleOutbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    if (!requestSent_) return sendRequest(std::move(data), stack, index);
    if (!isWebSocket()) {
        if (upgraded_ || std::get<WebSocketLayerSettings::Mode::HTTPUpgrade>(settings_->mode.value).fastOpen) {
            stack.emitOutbound(std::move(data), index);
        } else {
            hold(std::move(data), stack);
        }
        return;
    }
    if (upgraded_) {
        sendFrames(data, stack, index);
        return ProxyLayerStack::recycle(std::move(data));
    }
    hold(std::move(data), stack);
}

void WebSocketLayer::hold(Bytes data, ProxyLayerStack& stack) {
    if (failed_) return;
    heldBytes_ += data.size();
    if (heldBytes_ > heldOutputLimit) {
        return failWith(WebSocketError::malformedUpgradeResponse("no answer while " + std::to_string(heldOutputLimit) +
                                                                 " bytes of output waited"),
                        stack);
    }
    held_.push_back(std::move(data));
}

void WebSocketLayer::sendFrame(std::span<const uint8_t> payload, WebSocketOpcode opcode, ProxyLayerStack& stack,
                               int index) {
    const Bytes random = settings_->environment.randomBytes(4);
    std::array<uint8_t, 4> mask{};
    std::copy_n(random.begin(), std::min<std::size_t>(random.size(), 4), mask.begin());
    stack.emitOutbound(encodeWebSocketFrame(payload, opcode, mask), index);
}

void WebSocketLayer::sendFrames(const Bytes& data, ProxyLayerStack& stack, int index) {
    const std::span<const uint8_t> all(data);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(framePayloadLimit, all.size() - at);
        sendFrame(all.subspan(at, n), WebSocketOpcode::binary, stack, index);
        at += n;
    } while (at < all.size());
}

void WebSocketLayer::handleInbound(Bytes data, ProxyLayerStack& stack, int index) {
    if (failed_) return;
    std::size_t consumed = 0;
    // The answer is judged as if after every byte, so that the head is taken exactly and bounded; it can
    // only change its verdict on the first bytes, at a blank line, or past the limit.
    while (!upgraded_ && consumed < data.size()) {
        head_.push_back(data[consumed++]);
        const std::size_t n = head_.size();
        const bool blankLine = n >= 4 && head_[n - 4] == '\r' && head_[n - 3] == '\n' && head_[n - 2] == '\r' &&
                               head_[n - 1] == '\n';
        if (n > upgradeStatusPrefix && !blankLine && n <= WebSocketHandshake::answerHeadLimit) continue;
        try {
            if (WebSocketHandshake::parseAnswer(head_, key_)) finishUpgrade(stack, index);
        } catch (const WebSocketError& error) {
            return failWith(error, stack);
        }
    }
    if (!upgraded_ || consumed == data.size() || stack.isFinished()) return;
    if (!isWebSocket()) {
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(consumed));
        return stack.emitInbound(std::move(data), index, false);
    }
    receiveFrames(std::move(data), consumed, stack, index);
}

void WebSocketLayer::finishUpgrade(ProxyLayerStack& stack, int index) {
    upgraded_ = true;
    // The answer's window (ten seconds) would otherwise keep a wake-up of every upgraded connection.
    stack.disarmWindow(index);
    head_ = Bytes{};
    std::vector<Bytes> held = std::exchange(held_, {});
    heldBytes_ = 0;
    for (const Bytes& bytes : held) {
        if (isWebSocket()) sendFrames(bytes, stack, index);
        else if (!bytes.empty()) stack.emitOutbound(bytes, index);
    }
    stack.answered(index);
}

void WebSocketLayer::receiveFrames(Bytes data, std::size_t from, ProxyLayerStack& stack, int index) {
    // The payloads are unframed where they arrived and handed up in the same buffer.
    std::vector<WebSocketFrameReader::Event> controls;
    std::size_t end = from;
    try {
        end = reader_.feedInPlace(data, from, controls);
    } catch (const WebSocketError& error) {
        return failWith(error, stack);
    }
    for (const auto& event : controls) {
        if (const auto* ping = std::get_if<WebSocketFrameReader::Ping>(&event)) {
            if (!stack.isFinished()) sendFrame(ping->bytes, WebSocketOpcode::pong, stack, index);
        } else if (const auto* close = std::get_if<WebSocketFrameReader::Close>(&event)) {
            Bytes code;
            if (close->code) code = {static_cast<uint8_t>(*close->code >> 8), static_cast<uint8_t>(*close->code)};
            if (!stack.isFinished()) sendFrame(code, WebSocketOpcode::close, stack, index);
        }
    }
    if (end == from) return;
    data.resize(end);
    if (from > 0) data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(from));
    stack.emitInbound(std::move(data), index, false);
}

void WebSocketLayer::inputEnded(ProxyLayerStack& stack, int) {
    if (failed_) return;
    if (!upgraded_ && !head_.empty())
        return failWith(WebSocketError::malformedUpgradeResponse("the connection ended in the middle of it"), stack);
    if (upgraded_ && isWebSocket() && reader_.isInsideFrame())
        failWith(WebSocketError::malformedFrame("the connection ended in the middle of it"), stack);
}

void WebSocketLayer::failWith(const WebSocketError& error, ProxyLayerStack& stack) {
    failed_ = true;
    held_.clear();
    heldBytes_ = 0;
    if (const auto& record = settings_->record) record->recordFailure(std::make_exception_ptr(error));
    else if (const auto& stackRecord = stack.record()) stackRecord->recordFailure(std::make_exception_ptr(error));
    stack.fail();
}

} // namespace muvelo
