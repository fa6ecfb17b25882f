#pragma once

// The carrier of a UDP flow whose direct rule lists Target Hosts while its default route is not
// direct. DNS and datagrams to listed destinations leave directly; a miss is dropped (counted) when
// the default route would carry it, so that the app falls back to TCP, which that route does carry;
// a miss the default route cannot reach anyway (this machine, loopback, link-local, a private network
// it does not reach) leaves directly too. The flow stays open whatever is dropped.

#include "extension/rules/RuleStore.h"
#include "extension/udp/DNSTCPHandler.h"
#include "extension/udp/DirectCarrierCore.h"
#include "extension/udp/UDPFlowSession.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/FlowAttribution.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class DestinationAttributionCache;
class LocalInterfaceAddressStore;

class FilteredDirectUDPFlowHandler final : public UDPFlowCarrier {
public:
    struct Seams {
        DirectUDPRelay::Seams relay;
        // Required: this computer's addresses, the names learnt for addresses, the rows and the clock.
        LocalInterfaceAddressStore* localAddresses = nullptr;
        DestinationAttributionCache* learnedNames = nullptr;
        UDPFlowRowLog* rows = nullptr;
        platform::runtime::Clock* clock = nullptr;

        // The relay, rows, addresses, learnt names and clock the DNS handlers use.
        static Seams from(const DNSTCPHandler::Seams& dns);
    };

    FilteredDirectUDPFlowHandler(UDPFlowSession& session, RuleStore::FilteredDirectUDPContext context,
                                 FlowAttribution attribution, bool bypassPrivateNetworks, Seams seams);

    void start() override;
    void carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) override;
    bool isIdle() const override;
    void stop(const std::string& reason) override;

    // A missed destination the default route would carry: dropped, so the app takes TCP there.
    bool missFollowsDefault(const std::string& host) const;

private:
    // Sends to the relay join `run`, which the caller flushes.
    void carry(Bytes& datagram, const std::string& host, std::uint16_t port, DirectUDPRelaySendRun& run);
    void sendDirect(Bytes& datagram, const std::string& host, std::uint16_t port, TrafficLane lane,
                    DirectUDPRelaySendRun& run);
    void logRowOnce(bool direct, const std::string& host, std::uint16_t port);
    std::vector<std::string> learnedNamesFor(const std::string& host, Date now) const;
    Date now() const;
    std::string tag() const { return "[" + attribution_.bundleID + "]"; }

    const RuleStore::FilteredDirectUDPContext context_;
    const FlowAttribution attribution_;
    const bool bypassPrivateNetworks_;
    const Seams seams_;
    DirectCarrierCore core_;
    // Once-per-flow lines and rows: claimed by the first datagram on any thread, with no lock.
    std::atomic<bool> hasLoggedDirect_{false};
    std::atomic<bool> hasLoggedDrop_{false};
    std::atomic<bool> hasLoggedPrivateDirect_{false};
};

} // namespace muvelo
