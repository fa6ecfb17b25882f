/*
 * Sends a flow's datagrams out directly by one of two ways that share one tally: sockets made as
 * the sending app, or the core's relay as the extension. The constructor decides whether the first
 * way exists, and carryDatagrams chooses for each datagram. What the sender relay gives back goes
 * through sendAsExtension, and stop logs the tally.
 */
#include "extension/udp/DirectPassThroughUDPFlowHandler.h"

#include "shared/logging/PubLog.h"
#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"

#include <chrono>
#include <utility>

namespace muvelo {

namespace pp = platform::provider;

DirectPassThroughUDPFlowHandler::DirectPassThroughUDPFlowHandler(UDPFlowSession& session, std::string name,
                                                                 std::string label,
                                                                 DirectUDPRelay::Seams relaySeams,
                                                                 SenderSockets& senderSockets)
    : logPrefix_("[" + name + "] " + label),
      clock_(relaySeams.clock ? *relaySeams.clock : platform::runtime::Clock::system()),
      core_(session, name, tally_, relaySeams) {
    const auto& flow = session.flow();
    std::optional<platform::net::Interface> bound;
    // A bound flow and a dialer are both needed to learn the interface; otherwise `bound` stays
    // empty and the sender relay is made without one.
    if (flow && flow->isBound() && relaySeams.dialer) {
        bound = relaySeams.dialer->appInterface(*flow, true);
        if (bound) boundInterfaceName_ = std::make_unique<const std::string>(bound->name);
    }
    if (const auto& sender = session.sender()) {
        senderRelay_ = std::make_shared<SenderSocketUDPRelay>(
            flow, name, session.drain(), session.traffic(), tally_,
            SenderSocketUDPRelay::Sender{sender->appAddress, std::move(bound)}, senderSockets, relaySeams.clock,
            relaySeams.attribution);
    }
}

// Uptime and not wall time, so a change of the system's date does not distort the tally's figures.
std::uint64_t DirectPassThroughUDPFlowHandler::uptimeNanoseconds() const {
    const auto since = clock_.uptimeNow().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void DirectPassThroughUDPFlowHandler::start() {
    core_.startCarrying();
    PubLog::flow().debugDeferred([&] {
        return logPrefix_ + ": relaying direct" + (boundInterfaceName_ ? " via " + *boundInterfaceName_ : std::string());
    });
}

void DirectPassThroughUDPFlowHandler::carryDatagrams(std::vector<Bytes> datagrams, std::vector<pp::HostEndpoint> endpoints) {
    // Datagrams in a row to one peer the extension sends go to the relay in one call.
    DirectUDPRelaySendRun run;
    forEachHostDatagram(datagrams, endpoints, [&](Bytes& datagram, const std::string& host, std::uint16_t port) {
        // Asked again for each datagram, since carrying can stop in the middle of a batch.
        if (!core_.isCarrying()) return false;
        // Only a literal address without a zone, and not a link-local one, leaves as the app.
        const bool literal = host.find('%') == std::string::npos && ipAddressBytes(host) && !canonicalLinkLocalIPv6(host);
        if (senderRelay_ && literal) {
            // Earlier datagrams of the batch are handed over first, so that they are not overtaken
            // by this one.
            run.flush();
            // The callback refers to `host` without copying it, so it may run only while that
            // string exists, that is, during this pass over the batch.
            senderRelay_->send(std::move(datagram), host, port, [this, &host, port](Bytes back) {
                DirectUDPRelaySendRun alone;
                sendAsExtension(std::move(back), host, port, alone);
            });
            return true;
        }
        sendAsExtension(std::move(datagram), host, port, run);
        return true;
    });
}

// The appBound binding makes the relay look up the app's interface when it dials the peer.
void DirectPassThroughUDPFlowHandler::sendAsExtension(Bytes datagram, const std::string& host, std::uint16_t port,
                                                      DirectUDPRelaySendRun& run) {
    run.add(core_.currentRelay(), std::move(datagram), host, port, std::nullopt, DirectUDPRelay::PeerBinding::appBound(),
            TrafficLane::route);
}

// An idle relay is not enough: sockets still held for the app keep the flow busy.
bool DirectPassThroughUDPFlowHandler::isIdle() const {
    if (!core_.relayIsIdle()) return false;
    return !senderRelay_ || !senderRelay_->holdsSockets();
}

void DirectPassThroughUDPFlowHandler::stop(const std::string& reason) {
    // Both ways are told to stop before the tally is copied for the closing line.
    if (senderRelay_) senderRelay_->cancel();
    core_.stopCarrying();
    PubLog::flow().debugDeferred([&] {
        return logPrefix_ + " stopped (" + reason + "): " + tally_->copy().describe(uptimeNanoseconds());
    });
}

} // namespace muvelo
