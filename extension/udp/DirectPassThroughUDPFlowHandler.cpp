#include "extension/udp/DirectPassThroughUDPFlowHandler.h"

#include "shared/logging/PubLog.h"

#include <chrono>
#include <utility>

namespace muvelo {

namespace pp = platform::provider;

DirectPassThroughUDPFlowHandler::DirectPassThroughUDPFlowHandler(UDPFlowSession& session, std::string name,
                                                                 std::string label,
                                                                 DirectUDPRelay::Environment relayEnvironment)
    : logPrefix_("[" + name + "] " + label),
      clock_(relayEnvironment.clock ? *relayEnvironment.clock : platform::runtime::Clock::system()),
      core_(session, name, tally_, relayEnvironment) {
    const auto& flow = session.flow();
    if (flow && flow->isBound() && relayEnvironment.appInterface) {
        if (auto interface = relayEnvironment.appInterface(*flow, true)) boundInterfaceName_ = interface->name;
    }
}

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
    forEachHostDatagram(datagrams, endpoints, [this](Bytes& datagram, const std::string& host, std::uint16_t port) {
        return carryOne(datagram, host, port);
    });
}

bool DirectPassThroughUDPFlowHandler::carryOne(Bytes& datagram, const std::string& host, std::uint16_t port) {
    if (!core_.isCarrying()) return false;
    if (auto relay = core_.currentRelay()) {
        relay->send(std::move(datagram), host, port, std::nullopt, DirectUDPRelay::PeerBinding::appBound(),
                    TrafficLane::route);
    }
    return true;
}

bool DirectPassThroughUDPFlowHandler::isIdle() const {
    const auto relay = core_.existingRelay();
    return !relay || relay->peerCount() == 0;
}

void DirectPassThroughUDPFlowHandler::stop(const std::string& reason) {
    core_.stopCarrying();
    PubLog::flow().debugDeferred([&] {
        return logPrefix_ + " stopped (" + reason + "): " + tally_->copy().describe(uptimeNanoseconds());
    });
}

} // namespace muvelo
