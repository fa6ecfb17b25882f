#pragma once

// The carrier a plan's carriage names, built and wired but not started: the session starts, keeps
// and stops it.

#include "extension/udp/DNSTCPHandler.h"
#include "extension/udp/DirectEntryUDPFlowHandler.h"
#include "extension/udp/PlannedUDPRoute.h"
#include "extension/udp/UDPDatagramPump.h"
#include "extension/udp/UDPFlowSession.h"

#include <memory>

namespace muvelo {

class ConnectionLogger;

// What the carriers reach, handed by the composition; a carrier made over an empty one it needs
// cannot be made (tests give what their carriers use).
struct UDPCarrierSeams {
    // The DNS-over-TCP handler's; the filtered handlers take theirs from it.
    DNSTCPHandler::Seams dnsOverTCP;
    // The direct entry's and the filtered block's name resolution with them.
    DirectEntryUDPFlowHandler::Seams directEntry;
    // The direct relay of pass-throughs.
    DirectUDPRelay::Seams direct;
    // The datagram pump's (its relays' builder among them).
    UDPDatagramPump::Services pump;
    // Where the dropping carrier writes its flow's row.
    ConnectionLogger* rows = nullptr;
};

std::shared_ptr<UDPFlowCarrier> makeUDPCarrier(const PlannedUDPRoute& route, UDPFlowSession& session,
                                               const UDPCarrierSeams& seams);

// The factory over one set of seams.
class UDPCarriers final : public UDPCarrierFactory {
public:
    explicit UDPCarriers(UDPCarrierSeams seams = {}) : seams_(std::move(seams)) {}
    std::shared_ptr<UDPFlowCarrier> make(const PlannedUDPRoute& route, UDPFlowSession& session) const override {
        return makeUDPCarrier(route, session, seams_);
    }
    // What its carriers are made over.
    const UDPCarrierSeams& seams() const noexcept { return seams_; }

private:
    UDPCarrierSeams seams_;
};

} // namespace muvelo
