#pragma once

// The carrier a plan's carriage names, built and wired but not started: the session starts, keeps
// and stops it.

#include "extension/udp/DNSTCPHandler.h"
#include "extension/udp/DirectEntryUDPFlowHandler.h"
#include "extension/udp/PlannedUDPRoute.h"
#include "extension/udp/UDPFlowSession.h"

#include <memory>

namespace muvelo {

struct UDPCarrierEnvironment {
    DNSTCPHandler::Environment dnsOverTCP;
    DirectEntryUDPFlowHandler::Environment directEntry;
    // The direct relay of pass-throughs.
    DirectUDPRelay::Environment direct;

    static UDPCarrierEnvironment live();
};

std::shared_ptr<UDPFlowCarrier> makeUDPCarrier(const PlannedUDPRoute& route, UDPFlowSession& session,
                                               const UDPCarrierEnvironment& environment);

// What the provider makes the carriers of its sessions with.
class UDPCarrierFactory {
public:
    virtual ~UDPCarrierFactory() = default;
    virtual std::shared_ptr<UDPFlowCarrier> make(const PlannedUDPRoute& route, UDPFlowSession& session) const = 0;
};

// The factory over one environment.
class UDPCarriers final : public UDPCarrierFactory {
public:
    explicit UDPCarriers(UDPCarrierEnvironment environment) : environment_(std::move(environment)) {}
    std::shared_ptr<UDPFlowCarrier> make(const PlannedUDPRoute& route, UDPFlowSession& session) const override {
        return makeUDPCarrier(route, session, environment_);
    }

private:
    UDPCarrierEnvironment environment_;
};

} // namespace muvelo
