#pragma once

// The carrier of a passed-through UDP flow: neither proxied nor tied to a direct entry, its datagrams
// leave directly. When the session knows the sending app, datagrams to literal addresses leave from
// sockets made as the app; everything else, and whatever those sockets cannot take, leaves through
// the core's relay as the extension. Its account is written into the log when it stops.

#include "extension/udp/DirectCarrierCore.h"
#include "extension/udp/PassThroughTally.h"
#include "extension/udp/SenderSocketUDPRelay.h"
#include "extension/udp/UDPFlowSession.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class DirectPassThroughUDPFlowHandler final : public UDPFlowCarrier {
public:
    // `name` begins the log lines and names the relay; `label` says why the flow passes through.
    DirectPassThroughUDPFlowHandler(UDPFlowSession& session, std::string name, std::string label,
                                    DirectUDPRelay::Seams relaySeams = {},
                                    SenderSockets& senderSockets = SenderSockets::live());

    void start() override;
    void carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) override;
    bool isIdle() const override;
    void stop(const std::string& reason) override;

    // The flow's account so far.
    PassThroughTally tally() const { return tally_->copy(); }

private:
    // Datagrams in a row to one peer, gathered for the relay.
    void sendAsExtension(Bytes datagram, const std::string& host, std::uint16_t port, DirectUDPRelaySendRun& run);
    std::uint64_t uptimeNanoseconds() const;

    const std::string logPrefix_;
    const std::shared_ptr<SharedPassThroughTally> tally_ = std::make_shared<SharedPassThroughTally>();
    platform::runtime::Clock& clock_;
    DirectCarrierCore core_;
    // Made only for a flow bound to an interface (few are).
    std::unique_ptr<const std::string> boundInterfaceName_;
    std::shared_ptr<SenderSocketUDPRelay> senderRelay_;
};

} // namespace muvelo
