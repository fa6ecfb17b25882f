#pragma once

// The carrier of a UDP flow whose block rule lists Target Hosts: datagrams to listed destinations are
// dropped; the others follow the configuration's default route as far as UDP allows (direct leaves
// directly, a proxy carries no UDP here so the app falls back to TCP, block drops). DNS is serviced
// without the filter: with redirection on it is answered on the device with fake addresses where it
// may be, and otherwise follows the default route (directly, over TCP through the default proxy, or
// dropped); with redirection off it goes to the resolver the app asked. The flow stays open whatever
// is dropped, unless it reaches a fake address it does not own.

#include "extension/dns/FakeDestinationNamer.h"
#include "extension/dns/ResolvedFakeDestinations.h"
#include "extension/rules/RuleStore.h"
#include "extension/udp/DNSTCPHandler.h"
#include "extension/udp/DirectCarrierCore.h"
#include "extension/udp/UDPFlowSession.h"
#include "shared/model/FlowAttribution.h"
#include "shared/model/ProxySettings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class FilteredBlockUDPFlowHandler final : public UDPFlowCarrier,
                                          public std::enable_shared_from_this<FilteredBlockUDPFlowHandler> {
public:
    struct Seams {
        // The DNS answering's lists, allocator, resolvers, forwarder, rows, relay and clock.
        DNSTCPHandler::Seams dns;
        // Required: the real address of a name behind a fake address.
        FakeNameResolver* names = nullptr;
    };

    struct Route {
        RuleStore::FilteredBlockUDPContext context;
        ProxySettings settings;
        FlowAttribution attribution;
        FakeIPHolder holder;
        // The bundle identifier of the app that sent the flow, as its decision knew it.
        std::optional<std::string> asker;
    };

    static std::shared_ptr<FilteredBlockUDPFlowHandler> make(UDPFlowSession& session, Route route, Seams seams);
    FilteredBlockUDPFlowHandler(UDPFlowSession& session, Route route, Seams seams);

    void start() override;
    void carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) override;
    bool isIdle() const override;
    void stop(const std::string& reason) override;

private:
    // Sends to the relay join `run`, which the caller flushes.
    void carry(Bytes& datagram, const std::string& host, std::uint16_t port, DirectUDPRelaySendRun& run);
    void drop(const std::string& host, std::uint16_t port, const std::string& reason,
              std::optional<std::optional<std::string>> matchedVia);
    void carryDNSQuery(Bytes& datagram, const std::string& host, std::uint16_t port, DirectUDPRelaySendRun& run);
    void dnsByDefaultRoute(Bytes& datagram, const std::string& host, std::uint16_t port, bool foreignFakeResolver,
                           const std::optional<DNSQueryResponder::Question>& question, DirectUDPRelaySendRun& run);
    void forwardDNSViaDefaultProxy(Bytes& datagram, const std::string& host, std::uint16_t port,
                                   const std::optional<DNSQueryResponder::Question>& question);
    void sendDNSDirect(Bytes& datagram, const std::string& host, std::uint16_t port, TrafficLane lane,
                       DirectUDPRelaySendRun& run);
    void answer(Bytes response, const std::string& host, std::uint16_t port);
    void carryFilterMiss(Bytes& datagram, const std::string& host, std::uint16_t port, DirectUDPRelaySendRun& run);
    void sendMiss(const Bytes& datagram, const std::string& to, const std::string& loggedAs,
                  std::optional<std::string> replySourceHost, std::uint16_t port, DirectUDPRelaySendRun& run);
    void closeForUnownedFakeDestination(const std::string& host, std::uint16_t port, bool notHeld);
    // `matchedVia`: none for a miss; for a hit, the candidate that matched (none without terms).
    void logDropRowOnce(const std::string& host, std::uint16_t port, std::optional<std::optional<std::string>> matchedVia);
    void logRowOnce(const std::string& host, std::uint16_t port);
    bool once(bool& flag);
    Date now() const;
    std::string tag() const { return "[" + route_.attribution.bundleID + "]"; }

    const std::shared_ptr<platform::provider::AppProxyUDPFlow> flow_;
    const std::shared_ptr<FlowTrafficMeter> traffic_;
    const Route route_;
    const Seams seams_;
    const FakeDestinationNamer namer_;
    DirectCarrierCore core_;
    std::shared_ptr<ResolvedFakeDestinations> fakeDirectTargets_;
    // Once-per-flow lines and rows: claimed by the first datagram on any thread, with no lock.
    std::atomic<bool> hasLoggedDirect_{false};
    std::atomic<bool> hasLoggedDrop_{false};
    // On the session's read path.
    bool hasLoggedFakeIPAnswer_ = false;
    bool hasLoggedAlwaysRealIP_ = false;
    bool hasLoggedLocalScope_ = false;
    bool hasLoggedForeignFakeDNS_ = false;
    bool hasLoggedDNSDirect_ = false;
    bool hasLoggedDNSProxy_ = false;
    bool hasLoggedDNSDrop_ = false;
    bool hasLoggedAAAAFilter_ = false;
};

} // namespace muvelo
