#include "extension/udp/UDPFlowSession.h"

#include "platform/runtime/SerialQueue.h"
#include "shared/logging/PubLog.h"
#include "shared/traffic/TrafficLedger.h"

#include <utility>

namespace muvelo {

namespace pp = platform::provider;

std::shared_ptr<UDPFlowSession> UDPFlowSession::make(Options options) {
    return std::make_shared<UDPFlowSession>(std::move(options));
}

UDPFlowSession::UDPFlowSession(Options options)
    : options_(std::move(options)),
      timers_("com.ravik.Muvelo.udp-flow-session", platform::runtime::Executor::shared().executor(),
              options_.clock ? *options_.clock : platform::runtime::Clock::system()) {}

std::string UDPFlowSession::prefix() const { return "[" + options_.bundleID + "] " + options_.label; }

UDPFlowSession::Phase UDPFlowSession::phase() const {
    std::lock_guard lock(stateLock_);
    return phase_;
}

PlannedUDPRoute UDPFlowSession::route() const {
    std::lock_guard lock(stateLock_);
    return options_.route;
}

void UDPFlowSession::start() {
    auto self = shared_from_this();
    options_.flow->open(std::nullopt, [self](std::optional<pp::ProviderError> error) { self->opened(std::move(error)); });
}

void UDPFlowSession::opened(std::optional<pp::ProviderError> error) {
    const auto self = weak_from_this().lock();
    if (error) {
        PubLog::flow().warning(prefix() + ": flow open failed \u2014 " + error->description());
        {
            std::lock_guard lock(stateLock_);
            phase_ = Phase::ended;
        }
        closeFlow(FlowCloseReason::finished());
        finishTraffic();
        if (options_.onEnded) options_.onEnded();
        return;
    }
    const PlannedUDPRoute plan = route();
    std::shared_ptr<UDPFlowCarrier> carrier = options_.makeCarrier ? options_.makeCarrier(plan, *this) : nullptr;
    bool endedWhileOpening = false;
    {
        std::lock_guard lock(stateLock_);
        if (phase_ == Phase::opening && carrier) {
            phase_ = Phase::running;
            carrier_ = carrier;
        } else {
            endedWhileOpening = phase_ != Phase::opening;
            phase_ = Phase::ended;
        }
    }
    if (!carrier || endedWhileOpening) {
        // Ended while opening: the app sees its flow aborted. No carrier: nothing may carry it.
        closeFlow(endedWhileOpening ? FlowCloseReason::aborted() : FlowCloseReason::refused());
        finishTraffic();
        if (options_.onEnded) options_.onEnded();
        return;
    }
    if (options_.traffic) options_.traffic->ledger().registerMeter(options_.traffic);
    carrier->start();
    readNext();
}

void UDPFlowSession::readNext() {
    {
        std::lock_guard lock(stateLock_);
        if (phase_ != Phase::running) return;
    }
    std::weak_ptr<UDPFlowSession> weak = weak_from_this();
    options_.flow->readDatagrams([weak](std::optional<std::vector<Bytes>> datagrams,
                                        std::optional<std::vector<pp::HostEndpoint>> endpoints,
                                        std::optional<pp::ProviderError> error) {
        if (auto self = weak.lock()) self->handleRead(std::move(datagrams), std::move(endpoints), std::move(error));
    });
}

void UDPFlowSession::handleRead(std::optional<std::vector<Bytes>> datagrams,
                                std::optional<std::vector<pp::HostEndpoint>> endpoints,
                                std::optional<pp::ProviderError> error) {
    if (phase() != Phase::running) return;
    if (error) {
        const std::string description = error->description();
        PubLog::flow().error(prefix() + ": flow read error: " + description);
        if (options_.recordReadError) options_.recordReadError(description);
        finishAfterDrain("read error");
        return;
    }
    if (!datagrams || !endpoints) {
        finishAfterDrain("flow EOF");
        return;
    }
    if (!datagrams->empty()) {
        std::shared_ptr<UDPFlowCarrier> carrier;
        {
            std::lock_guard lock(stateLock_);
            consecutiveEmptyReads_ = 0;
            hasReadAnyDatagram_ = true;
            if (phase_ == Phase::running) carrier = carrier_;
        }
        if (carrier) carrier->carryDatagrams(std::move(*datagrams), std::move(*endpoints));
        readNext();
        return;
    }
    int emptyReads = 0;
    bool readAny = false;
    {
        std::lock_guard lock(stateLock_);
        emptyReads = ++consecutiveEmptyReads_;
        readAny = hasReadAnyDatagram_;
    }
    if (emptyReads < emptyReadLimit) {
        readNext();
        return;
    }
    if (readAny) {
        finishAfterDrain("the app closed its socket");
        return;
    }
    PubLog::flow().warning(prefix() + ": the flow returned " + std::to_string(emptyReads) +
                           " empty reads in a row without ever delivering a datagram");
    finishAfterDrain("degraded flow (" + std::to_string(emptyReads) + " empty reads)");
}

void UDPFlowSession::finishAfterDrain(const std::string& reason) {
    std::weak_ptr<UDPFlowSession> weak = weak_from_this();
    drain_->end([weak, reason] {
        if (auto self = weak.lock()) self->end(FlowCloseReason::finished(), reason);
    });
    // Nothing was outstanding: the session ended just now.
    if (phase() == Phase::ended) return;
    PubLog::flow().infoDeferred(
        [&] { return prefix() + ": the app has closed its side \u2014 letting what it sent leave before the flow ends"; });
    timers_.asyncAfter(platform::runtime::Seconds(drainWaitSeconds), [weak, reason] {
        if (auto self = weak.lock()) self->end(FlowCloseReason::finished(), reason);
    });
}

void UDPFlowSession::end(FlowCloseReason reason, const std::string& text, const UDPFlowCarrier* carrier) {
    // The creator's table may hold the last reference and let it go in onEnded.
    const auto self = weak_from_this().lock();
    std::shared_ptr<UDPFlowCarrier> taken;
    {
        std::lock_guard lock(stateLock_);
        switch (phase_) {
        case Phase::opening:
            // The open path closes the flow when it completes.
            if (!carrier) phase_ = Phase::ended;
            return;
        case Phase::running:
            if (carrier && carrier != carrier_.get()) return;
            phase_ = Phase::ended;
            taken = std::move(carrier_);
            break;
        case Phase::ended: return;
        }
    }
    if (taken) taken->stop(text);
    closeFlow(reason);
    finishTraffic();
    if (options_.onEnded) options_.onEnded();
}

void UDPFlowSession::closeFlow(FlowCloseReason reason) {
    std::optional<pp::ProviderError> error;
    if (const auto code = reason.posixError()) error = pp::ProviderError::posix(*code);
    options_.flow->closeRead(error);
    options_.flow->closeWrite(error);
}

void UDPFlowSession::finishTraffic() {
    if (!options_.traffic) return;
    TrafficLedger& ledger = options_.traffic->ledger();
    if (ledger.finish(*options_.traffic)) ledger.armSealing();
}

} // namespace muvelo
