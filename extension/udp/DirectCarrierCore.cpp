#include "extension/udp/DirectCarrierCore.h"

#include <utility>

namespace muvelo {

DirectCarrierCore::DirectCarrierCore(UDPFlowSession& session, std::string bundleID,
                                     std::shared_ptr<SharedPassThroughTally> tally,
                                     DirectUDPRelay::Seams relaySeams)
    : flow_(session.flow()),
      bundleID_(std::move(bundleID)),
      drain_(session.drain()),
      traffic_(session.traffic()),
      session_(session.weak_from_this()),
      relaySeams_([&] {
          relaySeams.tally = std::move(tally);
          return std::move(relaySeams);
      }()),
      queue_(session.queue()) {}

void DirectCarrierCore::startCarrying() { carrying_.store(true); }

bool DirectCarrierCore::isCarrying() const { return carrying_.load(std::memory_order_acquire); }

int DirectCarrierCore::noteDropped() { return droppedDatagrams_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::shared_ptr<DirectUDPRelay> DirectCarrierCore::existingRelay() const {
    // A stopped core's relay is cancelled: it is none of the carrier's any more.
    if (!isCarrying() || !relayMade_.load(std::memory_order_acquire)) return nullptr;
    return relay_;
}

bool DirectCarrierCore::relayIsIdle() const {
    const auto relay = existingRelay();
    return !relay || !relay->hasPeers();
}

std::shared_ptr<DirectUDPRelay> DirectCarrierCore::currentRelay() {
    if (!isCarrying()) return nullptr;
    if (relayMade_.load(std::memory_order_acquire)) return relay_;
    std::shared_ptr<DirectUDPRelay> made;
    {
        std::lock_guard lock(stateLock_);
        if (!carrying_) return nullptr;
        if (relay_) return relay_;
        made = relay_ = DirectUDPRelay::make(flow_, bundleID_, queue_, drain_, traffic_, relaySeams_);
        relayMade_.store(true, std::memory_order_release);
    }
    // The flow's next reads complete on the relay's queue, as the TCP pump binds its flow to its
    // upstream's: the batches the app writes then reach the relay's sockets with no hand-off.
    if (flow_) flow_->bindCompletionQueue(made->queue());
    return made;
}

void DirectCarrierCore::finishWrite() {
    if (!drain_) return;
    if (auto settled = drain_->finishOne()) settled();
}

bool DirectCarrierCore::sendWhenResolved(Bytes datagram, const std::string& name, ResolvedFakeDestinations& targets,
                                         ResolvedFakeDestinations::Send send) {
    if (drain_) drain_->begin();
    auto finishWrite = [drain = drain_] {
        if (!drain) return;
        if (auto settled = drain->finishOne()) settled();
    };
    return targets.deliver(
        std::move(datagram), name,
        [send = std::move(send), finishWrite](const Bytes& waiting, const std::string& address) {
            send(waiting, address);
            finishWrite();
        },
        finishWrite);
}

int DirectCarrierCore::stopCarrying() {
    std::shared_ptr<DirectUDPRelay> relay;
    {
        std::lock_guard lock(stateLock_);
        carrying_.store(false);
        relay = relay_;
    }
    if (relay) relay->cancel();
    return droppedDatagrams_.load(std::memory_order_relaxed);
}

void DirectCarrierCore::endFlow(FlowCloseReason reason, const std::string& text, const UDPFlowCarrier* carrier) {
    if (auto session = session_.lock()) session->end(reason, text, carrier);
}

} // namespace muvelo
