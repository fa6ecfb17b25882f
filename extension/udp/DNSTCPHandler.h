#pragma once

// The carrier of a proxied UDP flow whose datagrams do not travel through a proxy UDP relay. It serves
// the flow's DNS: answered on the device (a fake address for the name, an empty answer, a name error),
// left with the resolver the app asked for names that must resolve for real, or sent over TCP through
// the proxy to the remote DNS server of the settings, the answer written back as the asked resolver's.
// Other UDP is dropped so that the app falls back to TCP, unless the proxy would not carry its
// destination anyway (this machine, loopback, link-local or a private network it does not reach).

#include "extension/dns/DNSOverTCPForwarder.h"
#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/DNSQueryRoutePolicy.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/dns/ObservedResolvers.h"
#include "shared/filters/CompiledFilter.h"
#include "extension/decision/PrivateNetworkReach.h"
#include "extension/udp/DirectUDPRelay.h"
#include "extension/udp/UDPCarrierReach.h"
#include "extension/udp/UDPFlowSession.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/FlowAttribution.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/ProxySettings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace muvelo {

class DestinationAttributionCache;
class ExtensionEventLogger;
class LocalInterfaceAddressStore;
class ProxyIPv6HealthTracker;

class DNSTCPHandler final : public UDPFlowCarrier, public std::enable_shared_from_this<DNSTCPHandler> {
public:
    struct Seams {
        // Where questions go over TCP, which resolvers apps asked, this computer's addresses: the
        // caller hands them.
        DNSOverTCPForwarder* forwarder = nullptr;
        // The rest are required. The fake addresses and the names learnt for addresses.
        FakeIPAllocator* allocator = nullptr;
        DestinationAttributionCache* attribution = nullptr;
        ObservedResolvers* observedResolvers = nullptr;
        ProxyIPv6HealthTracker* ipv6Health = nullptr;
        LocalInterfaceAddressStore* localAddresses = nullptr;
        // The always-real-address list and the names that stay with the asked resolver, as they stand.
        const DNSPolicyLists* lists = nullptr;
        // Where the event of a proxy's IPv6 mark that ran out goes.
        ExtensionEventLogger* events = nullptr;
        UDPFlowRowLog* rows = nullptr;
        DirectUDPRelay::Seams relay;
        platform::runtime::Clock* clock = nullptr;

        const DNSPolicyLists& policyLists() const { return *lists; }
        // Records, in a task of its own, the event of a proxy's IPv6 mark that ran out.
        void ipv6MarkCleared(std::string proxyName, double cooldown) const;
        UDPFlowRowLog& rowLog() const { return *rows; }
        Date now() const { return clock->wallNow(); }
    };

    struct Route {
        ProxyProfileDTO proxy;
        ProxySettings settings;
        FlowAttribution attribution;
        FakeIPHolder holder;
        // The bundle identifier of the app that sent the flow, as its decision knew it.
        std::optional<std::string> asker;
        PrivateNetworkReach privateReach;
    };

    static std::shared_ptr<DNSTCPHandler> make(UDPFlowSession& session, Route route, Seams seams);
    // The route policy's answer to a question asked of `host`, with the lists and names as they stand.
    static DNSQueryRoutePolicy::Route routeQuestion(const std::optional<DNSQueryResponder::Question>& question,
                                                    const Bytes& datagram, const std::string& host,
                                                    const ProxySettings& settings, const FakeIPHolder& holder,
                                                    const std::optional<std::string>& asker,
                                                    const Seams& seams, Date now);
    DNSTCPHandler(UDPFlowSession& session, Route route, Seams seams);

    void start() override;
    void carryDatagrams(std::vector<Bytes> datagrams, std::vector<platform::provider::HostEndpoint> endpoints) override;
    bool isIdle() const override;
    void stop(const std::string& reason) override;

    // Whether the proxy would carry a datagram to this host (no: it leaves directly).
    bool proxyCarries(const std::string& host) const;

private:
    bool isRunning() const;
    void dns(const Bytes& datagram, const std::string& host);
    void answer(Bytes response, const std::string& host);
    void toOriginalResolver(const Bytes& datagram, const std::string& host, std::uint16_t port);
    void viaTCP(const Bytes& datagram, const std::string& host, const std::optional<DNSQueryResponder::Question>& question);
    void forwardQuery(Bytes datagram, const std::string& host);
    void writeBack(Bytes answer, const std::string& host);
    void nonDNS(const Bytes& datagram, const std::string& host, std::uint16_t port, const std::string& portText);
    void logPrivateDirectRow(const std::string& host, std::uint16_t port);
    std::shared_ptr<DirectUDPRelay> currentOriginalResolverRelay();
    Date now() const;

    const std::shared_ptr<platform::provider::AppProxyUDPFlow> flow_;
    const std::shared_ptr<FlowTrafficMeter> traffic_;
    const Route route_;
    const Seams seams_;

    // The session's: the original resolver's relay runs there.
    const platform::runtime::SerialQueue queue_;
    // Read for every datagram; a stop from any thread clears it.
    std::atomic<bool> isRunning_{false};
    // Only the relay's making takes it, against a stop on another thread: set once under it, the
    // relay is read with no lock once relayMade_ says it is there, and stays until the handler goes.
    mutable std::mutex relayLock_;
    std::shared_ptr<DirectUDPRelay> originalResolverRelay_;
    std::atomic<bool> relayMade_{false};

    // Once-per-flow lines, touched only on the session's read path.
    bool hasLoggedFirstQuery_ = false;
    bool hasLoggedPrivateDirect_ = false;
    bool hasLoggedAlwaysRealIP_ = false;
    bool hasLoggedForeignFakeDNS_ = false;
    bool hasLoggedLocalZonePassthrough_ = false;
    bool hasLoggedAAAAFilter_ = false;
    bool hasLoggedFakeIPAnswer_ = false;
};

} // namespace muvelo
