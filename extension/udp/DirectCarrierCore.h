#pragma once

// What the direct carriers of a UDP flow share: the flow, its drain and meter taken over from the
// session, whether the carrier carries, the direct relay made on first need, and the count of
// datagrams it dropped. The relay runs on the session's queue; once made, it stays the core's until
// the core goes: a batch reads it and whether the core carries with no lock. Stopping cancels it, and a cancelled relay drops what
// still reaches it.

#include "extension/dns/ResolvedFakeDestinations.h"
#include "extension/udp/DirectUDPRelay.h"
#include "extension/udp/PassThroughTally.h"
#include "extension/udp/UDPFlowSession.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace muvelo {

class DirectCarrierCore {
public:
    DirectCarrierCore(UDPFlowSession& session, std::string bundleID, std::shared_ptr<SharedPassThroughTally> tally,
                      DirectUDPRelay::Seams relaySeams);

    void startCarrying();
    bool isCarrying() const;
    // The new total.
    int noteDropped();
    // The relay when one was made and the core still carries; makes none.
    std::shared_ptr<DirectUDPRelay> existingRelay() const;
    // No relay, or one without peers.
    bool relayIsIdle() const;
    // Hands each datagram with a host and port to `carry` (datagram, host, port) while the carrier carries.
    template <class Carry>
    void carryEach(std::vector<Bytes>& datagrams, const std::vector<platform::provider::HostEndpoint>& endpoints,
                   Carry&& carry) {
        UDPFlowCarrier::forEachHostDatagram(datagrams, endpoints, [&](Bytes& datagram, const std::string& host, std::uint16_t port) {
            carry(datagram, host, port);
            return isCarrying();
        });
    }
    // The relay, made on the first call while carrying; none once the carrier stopped.
    std::shared_ptr<DirectUDPRelay> currentRelay();
    // One write the carrier counted in the drain is done.
    void finishWrite();
    // Holds a datagram to a fake address until `targets` knows the name's real address, then hands
    // both to `send`; the session does not finish meanwhile, even when the carrier is gone by then.
    // False when the name's waiting room is full: the datagram is given up.
    bool sendWhenResolved(Bytes datagram, const std::string& name, ResolvedFakeDestinations& targets,
                          ResolvedFakeDestinations::Send send);
    // Stops for good and cancels the relay; the datagrams dropped.
    int stopCarrying();
    // Ends the flow through the session while the carrier is still its current one.
    void endFlow(FlowCloseReason reason, const std::string& text, const UDPFlowCarrier* carrier);

    const std::shared_ptr<platform::provider::AppProxyUDPFlow>& flow() const noexcept { return flow_; }
    const std::string& bundleID() const noexcept { return bundleID_; }
    const std::shared_ptr<OutboundDrain>& drain() const noexcept { return drain_; }
    const std::shared_ptr<FlowTrafficMeter>& traffic() const noexcept { return traffic_; }
    // Guards the making of the relay, and what a carrier makes once as it starts.
    std::mutex& stateLock() const noexcept { return stateLock_; }

private:
    const std::shared_ptr<platform::provider::AppProxyUDPFlow> flow_;
    const std::string bundleID_;
    const std::shared_ptr<OutboundDrain> drain_;
    const std::shared_ptr<FlowTrafficMeter> traffic_;
    const std::weak_ptr<UDPFlowSession> session_;
    const DirectUDPRelay::Seams relaySeams_;
    // The session's: the relay runs there.
    const platform::runtime::SerialQueue queue_;
    mutable std::mutex stateLock_;
    std::atomic<bool> carrying_{false};
    // Set once, under the lock; read with no lock once `relayMade_` says it is there.
    std::shared_ptr<DirectUDPRelay> relay_;
    std::atomic<bool> relayMade_{false};
    std::atomic<int> droppedDatagrams_{0};
};

} // namespace muvelo
