#pragma once

// The carrier of a passed-through UDP flow: neither proxied nor tied to a direct entry, its datagrams
// leave directly through the core's relay, and its account is written into the log when it stops.
// Least version: sending literal-address datagrams from sockets made as the sending app completes it.

#include "extension/udp/DirectCarrierCore.h"
#include "extension/udp/PassThroughTally.h"
#include "extension/udp/UDPFlowSession.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class DirectPassThroughUDPFlowHandler final : public UDPFlowCarrier {
public:
    // `name` begins the log lines and names the relay; `label` says why the flow passes through.
    DirectPassThroughUDPFlowHandler(UDPFlowSession& session, std::string name, std::string label,
                                    DirectUDPRelay::Environment relayEnvironment);

    void start() override;
    void carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) override;
    bool isIdle() const override;
    void stop(const std::string& reason) override;

    // The flow's account so far.
    PassThroughTally tally() const { return tally_->copy(); }

private:
    bool carryOne(Bytes& datagram, const std::string& host, std::uint16_t port);
    std::uint64_t uptimeNanoseconds() const;

    const std::string logPrefix_;
    const std::shared_ptr<SharedPassThroughTally> tally_ = std::make_shared<SharedPassThroughTally>();
    platform::runtime::Clock& clock_;
    DirectCarrierCore core_;
    std::optional<std::string> boundInterfaceName_;
};

} // namespace muvelo
