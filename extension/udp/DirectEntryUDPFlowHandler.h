#pragma once

// The carrier of a UDP flow whose rule sends it to a direct entry: datagrams leave straight to their
// destination, bound to the entry's interface. DNS questions are answered on the device with fake
// addresses while DNS redirection is on, or passed to the resolver the app asked, never through the
// entry; datagrams to a fake address of this flow wait for the name's real address and are sent
// there (at most 64 per name; more are dropped and counted); private, local and own destinations leave without the interface; with the interface gone
// the datagram takes the default route when the entry falls back, else it is dropped and counted.
// Under a rule with Target Hosts, datagrams that miss them follow the rule's default route: through
// this entry, plainly direct, or dropped (counted) so that the app falls back to TCP.

#include "extension/dns/ResolvedFakeDestinations.h"
#include "extension/rules/RuleStore.h"
#include "extension/udp/DNSTCPHandler.h"
#include "extension/udp/DirectCarrierCore.h"
#include "extension/udp/UDPFlowSession.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/FlowAttribution.h"
#include "shared/model/ProxySettings.h"
#include "shared/network/DirectEntryEgress.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class OutboundInterfaceDirectory;

class DirectEntryUDPFlowHandler final : public UDPFlowCarrier,
                                        public std::enable_shared_from_this<DirectEntryUDPFlowHandler> {
public:
    struct Seams {
        // The DNS answering's lists, allocator and resolvers, the rows' logger, the relay and the clock.
        DNSTCPHandler::Seams dns;
        // Required: the interfaces the entry's egress follows, and the real address of a name behind a
        // fake address.
        OutboundInterfaceDirectory* interfaces = nullptr;
        FakeNameResolver* names = nullptr;
    };

    struct Route {
        DirectEntryDTO entry;
        bool fallsBack = false;
        // The rule's Target Hosts for UDP; none when the rule has none.
        std::optional<RuleStore::UDPFilterContext> filterContext;
        ProxySettings settings;
        FlowAttribution attribution;
        FakeIPHolder holder;
        // The bundle identifier of the app that sent the flow, as its decision knew it.
        std::optional<std::string> asker;
    };

    static std::shared_ptr<DirectEntryUDPFlowHandler> make(UDPFlowSession& session, Route route, Seams seams);
    DirectEntryUDPFlowHandler(UDPFlowSession& session, Route route, Seams seams);

    void start() override;
    void carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) override;
    bool isIdle() const override;
    void stop(const std::string& reason) override;

    // Which way a datagram to `host` leaves now.
    DirectEntryEgress egressFor(const std::string& host, std::uint16_t port) const;

private:
    // Sends to the relay join `run`, which the caller flushes.
    void carry(Bytes& datagram, const std::string& host, std::uint16_t port, DirectUDPRelaySendRun& run);
    void carryDNSQuery(Bytes& datagram, const std::string& host, DirectUDPRelaySendRun& run);
    void carryOnRoute(Bytes& datagram, const std::string& host, std::uint16_t port, DirectUDPRelaySendRun& run);
    void carryFilterMiss(Bytes& datagram, const std::string& host, std::uint16_t port, DirectUDPRelaySendRun& run);
    // Holds a datagram to a fake address of this flow until `targets` knows the name's address, then
    // hands it to `deliver` while the handler lives; past the name's waiting room it is dropped and counted.
    using Delivery = std::function<void(DirectEntryUDPFlowHandler& self, const Bytes& datagram, const std::string& address)>;
    void waitForAddress(Bytes& datagram, const std::string& name, const std::shared_ptr<ResolvedFakeDestinations>& targets,
                        Delivery deliver);
    void send(Bytes datagram, const std::string& to, const std::string& loggedAs,
              std::optional<std::string> replySourceHost, std::uint16_t port, DirectUDPRelaySendRun& run);
    void passToResolver(Bytes datagram, const std::string& host, DirectUDPRelaySendRun& run);
    void closeForUnownedFakeDestination(const std::string& host, std::uint16_t port, bool notHeld);
    void logRowOnce(const std::string& host, std::uint16_t port, std::optional<std::string> interfaceName);
    void reportUnavailableOnce(const std::string& host, std::uint16_t port, const std::string& interfaceName);
    asio::awaitable<std::optional<std::string>> resolveThroughEntry(std::string name);
    OutboundInterfaceDirectory& interfaces() const;
    FakeNameResolver& names() const { return *seams_.names; }
    std::string tag() const { return "[" + route_.attribution.bundleID + "]"; }

    const Route route_;
    const Seams seams_;
    const FakeDestinationNamer namer_;
    DirectCarrierCore core_;
    std::shared_ptr<ResolvedFakeDestinations> fakeTargets_;
    // The addresses of fake destinations that missed the filter and leave plainly direct; the same
    // cache as fakeTargets_ unless names follow the entry's interface.
    std::shared_ptr<ResolvedFakeDestinations> filterMissTargets_;
    // Once-per-flow lines and rows: claimed by the first datagram on any thread, with no lock.
    std::atomic<bool> hasLoggedFilterDrop_{false};
    std::atomic<bool> hasLoggedRow_{false};
    std::atomic<bool> hasLoggedUnavailable_{false};
    std::atomic<bool> hasLoggedFakeIPAnswer_{false};
};

} // namespace muvelo
