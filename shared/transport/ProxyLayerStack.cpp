#include "shared/transport/ProxyLayerStack.h"

#include "platform/net/ReadBuffers.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace muvelo {

using platform::net::FramerInstance;
using platform::net::NWError;

std::shared_ptr<const platform::net::FramerDefinition> ProxyLayerStack::definition() {
    static const auto shared = std::make_shared<const platform::net::FramerDefinition>(
        label, [](FramerInstance& instance) -> std::unique_ptr<platform::net::FramerImplementation> {
            return std::make_unique<ProxyLayerStack>(instance);
        });
    return shared;
}

ProxyLayerStack::ProxyLayerStack(FramerInstance& instance, std::function<uint64_t()> uptimeNanoseconds)
    : instance_(instance),
      givenClock_(uptimeNanoseconds ? std::make_unique<const std::function<uint64_t()>>(std::move(uptimeNanoseconds))
                                    : nullptr) {
    const platform::net::FramerOptions& options = instance.options();
    if (const auto* specs = options.valueAs<std::vector<ProxyLayerSpec>>(layersKey)) {
        for (const ProxyLayerSpec& spec : *specs) {
            auto layer = spec.makeLayer();
            // Running the others without it could send in the clear what that layer was to protect.
            if (!layer) {
                layers_.clear();
                break;
            }
            layers_.push_back(std::move(layer));
        }
    }
    if (const auto* record = options.valueAs<std::shared_ptr<ProxyLayerRecord>>(recordKey)) record_ = *record;
    if (const auto* window = options.valueAs<int64_t>(departureWindowKey))
        departureWindow_ = static_cast<int32_t>(std::clamp<int64_t>(*window, 0, std::numeric_limits<int32_t>::max()));
}

void ProxyLayerStack::attach(FramerInstance& instance) {
    // A framer's implementation serves the one instance it was made for.
    assert(&instance == &instance_);
    (void)instance;
    attached_ = true;
}

uint64_t ProxyLayerStack::now() const { return givenClock_ ? (*givenClock_)() : instance_.wakeupClockNanoseconds(); }

ProxyLayerStack::Opening& ProxyLayerStack::opening() {
    if (!opening_) opening_ = std::make_unique<Opening>();
    return *opening_;
}

ProxyLayerStack::StartResult ProxyLayerStack::start(FramerInstance& instance) {
    attach(instance);
    if (layers_.empty()) {
        instance.markFailed(NWError::posix(EINVAL));
        return StartResult::ready;
    }
    startLayers();
    deliveryPass();
    return gated() || awaitingAnswers() ? StartResult::willMarkReady : StartResult::ready;
}

// Upwards from the next unstarted layer; a TLS-type layer holds the ones above until its handshake ends.
void ProxyLayerStack::startLayers() {
    while (started_ < static_cast<int>(layers_.size()) && !finished_) {
        const int index = started_++;
        std::shared_ptr<ProxyLayer> layer = layers_[static_cast<std::size_t>(index)];
        layer->start(*this, index);
        if (layer->isTLSLayer()) {
            opening().handshakeGate = index;
            return;
        }
    }
}

void ProxyLayerStack::handshakeCompleted(int index) {
    if (finished_ || !gated() || *opening_->handshakeGate != index) return;
    opening_->handshakeGate.reset();
    startLayers();
    if (finished_ || gated()) return;
    Bytes waiting = opening_ ? std::exchange(opening_->waitingOutput, {}) : Bytes();
    if (!waiting.empty()) {
        std::shared_ptr<ProxyLayer> top = layers_.back();
        top->handleOutbound(std::move(waiting), *this, topIndex());
    }
    if (!finished_ && live() && !awaitingAnswers()) live()->markReady();
}

void ProxyLayerStack::awaitAnswer(int index) {
    if (finished_) return;
    std::vector<int>& awaited = opening().answersAwaited;
    if (std::find(awaited.begin(), awaited.end(), index) == awaited.end()) awaited.push_back(index);
}

void ProxyLayerStack::answered(int index) {
    if (finished_ || !opening_) return;
    std::vector<int>& answers = opening_->answersAwaited;
    const auto awaited = std::find(answers.begin(), answers.end(), index);
    if (awaited == answers.end()) return;
    answers.erase(awaited);
    // A TLS-type layer's handshake still under way marks the connection ready when it ends.
    if (answers.empty() && !gated() && live()) live()->markReady();
}

std::size_t ProxyLayerStack::handleInput(FramerInstance& instance) {
    attach(instance);
    if (finished_) return 0;
    Bytes received = instance.takeInput();
    if (!received.empty() && !layers_.empty()) {
        std::shared_ptr<ProxyLayer> bottom = layers_.front();
        bottom->handleInbound(std::move(received), *this, 0);
        deliveryPass();
    }
    noteInputEnd(instance);
    return finished_ ? 0 : 1;
}

void ProxyLayerStack::noteInputEnd(FramerInstance& instance) {
    if (finished_ || inputEnded_) return;
    // Everything buffered was taken above: the parse sees no bytes, only whether the input has ended.
    bool ended = false;
    instance.parseInput(1, 0, [&ended](const uint8_t*, std::size_t, bool isComplete) -> std::size_t {
        ended = isComplete;
        return 0;
    });
    if (!ended) return;
    inputEnded_ = true;
    for (int index = 0; index < started_ && !finished_; ++index) {
        std::shared_ptr<ProxyLayer> layer = layers_[static_cast<std::size_t>(index)];
        layer->inputEnded(*this, index);
    }
    deliveryPass();
}

void ProxyLayerStack::handleOutput(FramerInstance& instance, const platform::net::FramerMessage&, std::size_t,
                                   bool) {
    attach(instance);
    // The send's own buffer: the layers seal from it without a copy of their own.
    Bytes data = instance.takeOutput();
    if (finished_ || layers_.empty()) return;
    if (gated()) {
        Bytes& waiting = opening_->waitingOutput;
        if (waiting.empty()) waiting = std::move(data);
        else waiting.insert(waiting.end(), data.begin(), data.end());
        return;
    }
    std::shared_ptr<ProxyLayer> top = layers_.back();
    top->handleOutbound(std::move(data), *this, topIndex());
    deliveryPass();
}

void ProxyLayerStack::emitOutbound(Bytes data, int from) {
    if (finished_ || data.empty()) return;
    if (from > 0) {
        std::shared_ptr<ProxyLayer> below = layers_.at(static_cast<std::size_t>(from - 1));
        below->handleOutbound(std::move(data), *this, from - 1);
    } else if (live()) {
        live()->writeOutput(std::move(data));
    }
}

void ProxyLayerStack::emitInbound(Bytes data, int from, bool asDatagram) {
    if (finished_) return;
    if (from == topIndex()) {
        if (asDatagram) {
            if (!risingDatagrams_) risingDatagrams_ = std::make_unique<std::vector<Bytes>>();
            risingDatagrams_->push_back(std::move(data));
        }
        else if (risingStream_.empty()) risingStream_ = std::move(data);
        else risingStream_.insert(risingStream_.end(), data.begin(), data.end());
        return;
    }
    if (data.empty() || from + 1 >= started_) return;
    std::shared_ptr<ProxyLayer> above = layers_.at(static_cast<std::size_t>(from + 1));
    above->handleInbound(std::move(data), *this, from + 1);
}

void ProxyLayerStack::armWindow(int index, int64_t milliseconds) {
    // A window whose end lies beyond the clock's range waits until the end of that range instead of
    // wrapping round to an early wake-up.
    const uint64_t wait = static_cast<uint64_t>(std::max<int64_t>(milliseconds, 0));
    uint64_t span = 0;
    uint64_t end = 0;
    if (__builtin_mul_overflow(wait, uint64_t{1'000'000}, &span) || __builtin_add_overflow(now(), span, &end))
        end = UINT64_MAX;
    auto& wakeups = opening().wakeups;
    const auto at = std::lower_bound(wakeups.begin(), wakeups.end(), index,
                                     [](const auto& wakeup, int layer) { return wakeup.first < layer; });
    if (at != wakeups.end() && at->first == index) at->second = end;
    else wakeups.insert(at, {index, end});
}

void ProxyLayerStack::disarmWindow(int index) {
    if (opening_) std::erase_if(opening_->wakeups, [index](const auto& wakeup) { return wakeup.first == index; });
}

bool ProxyLayerStack::switchBelowToDirectCopy(ProxyLayerDirection direction, int from) {
    if (from < 1 || finished_) return false;
    std::shared_ptr<ProxyLayer> below = layers_.at(static_cast<std::size_t>(from - 1));
    return below->switchToDirectCopy(direction, *this, from - 1);
}

bool ProxyLayerStack::anyAboveMayReadDirectly(int index) const {
    return std::any_of(layers_.begin() + std::min<std::ptrdiff_t>(index + 1, static_cast<std::ptrdiff_t>(layers_.size())),
                       layers_.end(), [](const auto& layer) { return layer->mayReadBelowDirectly(); });
}

void ProxyLayerStack::fail() {
    if (finished_) return;
    finished_ = true;
    departing_ = false;
    updateHolding();
    if (live()) live()->markFailed(NWError::posix(EBADMSG));
}

void ProxyLayerStack::recycle(Bytes&& spent) { platform::net::giveReadBuffer(std::move(spent)); }

bool ProxyLayerStack::anyHoldingOutput() const {
    return std::any_of(layers_.begin(), layers_.end(), [](const auto& layer) { return layer->isHoldingOutput(); });
}

void ProxyLayerStack::updateHolding() {
    const bool holding = !finished_ && anyHoldingOutput();
    if (holding == reportedHolding_) return;
    reportedHolding_ = holding;
    if (record_) record_->setHoldsOutput(holding);
}

void ProxyLayerStack::closeLayers() {
    for (int index = started_ - 1; index >= 0 && !finished_; --index) {
        std::shared_ptr<ProxyLayer> layer = layers_[static_cast<std::size_t>(index)];
        layer->wake(*this, index);
    }
}

void ProxyLayerStack::finishDeparture() {
    closeLayers();
    finished_ = true;
    departing_ = false;
    updateHolding();
    if (live()) live()->markFailed(std::nullopt);
}

void ProxyLayerStack::deliveryPass() {
    updateHolding();
    if (!live()) return;
    if (!finished_ && !departing_) {
        if (!risingStream_.empty()) {
            if (!hasInbound_) {
                inbound_ = live()->makeMessage();
                hasInbound_ = true;
            }
            live()->deliverInput(std::move(risingStream_), inbound_, false);
        }
        if (risingDatagrams_) {
            for (Bytes& datagram : *risingDatagrams_) live()->deliverInput(std::move(datagram), live()->makeMessage(), true);
        }
    }
    risingStream_.clear();
    risingDatagrams_.reset();
    if (finished_) return;
    if (departing_ && !anyHoldingOutput()) {
        finishDeparture();
        return;
    }
    // An established connection keeps nothing of its opening.
    if (opening_ && opening_->passed()) opening_.reset();
    std::optional<uint64_t> earliest = departureDeadline();
    if (opening_) {
        for (const auto& [index, deadline] : opening_->wakeups) {
            if (!earliest || deadline < *earliest) earliest = deadline;
        }
    }
    // A wake-up nobody waits for would hold its timer until it fired for nothing.
    if (!earliest) return live()->cancelWakeup();
    const uint64_t at = now();
    const uint64_t left = *earliest <= at ? 0 : *earliest - at;
    const uint64_t milliseconds = left / 1'000'000 + (left % 1'000'000 != 0 ? 1 : 0);
    live()->scheduleWakeup(milliseconds);
}

void ProxyLayerStack::wakeup(FramerInstance& instance) {
    attach(instance);
    if (finished_) return;
    const uint64_t at = now();
    if (departing_ && at >= departureDeadline_) {
        finishDeparture();
        return;
    }
    std::vector<int> due;
    if (opening_) {
        for (const auto& [index, deadline] : opening_->wakeups) {
            if (deadline <= at) due.push_back(index);  // kept in ascending order
        }
    }
    for (int index : due) {
        if (finished_) break;
        disarmWindow(index);
        std::shared_ptr<ProxyLayer> layer = layers_.at(static_cast<std::size_t>(index));
        layer->firstWriteWindowElapsed(*this, index);
    }
    deliveryPass();
}

bool ProxyLayerStack::stop(FramerInstance& instance) {
    attach(instance);
    if (finished_) return true;
    // Before the connection is ready nobody has written through it: nothing held is owed to the server.
    if (anyHoldingOutput() && !gated() && !awaitingAnswers()) {
        departureDeadline_ = now() + static_cast<uint64_t>(std::max<int32_t>(departureWindow_, 0)) * 1'000'000;
        departing_ = true;
        deliveryPass();
        return false;
    }
    closeLayers();
    return true;
}

void ProxyLayerStack::cleanup(FramerInstance&) { attached_ = false; }

} // namespace muvelo
