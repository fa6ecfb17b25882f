#pragma once

// The carrier of a UDP flow whose route refuses its UDP (a blocking rule, a TCP-only proxy, a proxy
// kind without UDP, discovery traffic without a rule): the flow stays open and every datagram the app
// sends is dropped and counted. The first dropped datagram writes the flow's one connection-log row.

#include "extension/udp/PlannedUDPRoute.h"
#include "extension/udp/UDPFlowSession.h"
#include "shared/model/FlowAttribution.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace muvelo {

class ConnectionLogger;

class DroppingUDPCarrier final : public UDPFlowCarrier {
public:
    DroppingUDPCarrier(UDPRefusal refusal, FlowAttribution attribution, ConnectionLogger& rows);

    void start() override;
    void carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) override;
    bool isIdle() const override { return true; }
    void stop(const std::string& reason) override;

    std::int64_t dropped() const;

private:
    const UDPRefusal refusal_;
    const FlowAttribution attribution_;
    ConnectionLogger& rows_;
    // Counted on the datagram path with no lock; read by a stop on any thread.
    std::atomic<std::int64_t> dropped_{0};
};

} // namespace muvelo
