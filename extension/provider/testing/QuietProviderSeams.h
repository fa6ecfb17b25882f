#pragma once

// Every seam of the transparent proxy provider in one object, each step doing what a missing seam
// does (work runs at once, no timer fires, the configuration load fails the start, a message gets no
// reply); a test overrides the steps it watches and hands the object to the provider with give().

#include "extension/provider/ProviderErrors.h"
#include "extension/provider/ProviderSeams.h"
#include "extension/provider/TransparentProxyProvider.h"

#include <memory>

namespace muvelo::providertesting {

class QuietProviderSeams : public ProviderScheduler,
                           public ProviderRouting,
                           public ProviderConnections,
                           public ProviderNetwork,
                           public ProviderTunnelRules,
                           public ProviderReports {
public:
    void after(std::chrono::nanoseconds, std::function<void()>) override {}
    void spawn(std::function<void()> work) override { work(); }
    void onMain(std::function<void()> work) override { work(); }

    void startAppInventory() override {}
    void loadStartupConfiguration(std::optional<Bytes>, ProxyPasswords, std::uint64_t, std::function<void(ProxySettings)>,
                                  Done done) override {
        done(startFailure("The saved proxy configuration holds no startup configuration"));
    }
    std::string applyProcessWideSettings(const ProxySettings&) override { return "alwaysRealIP=off"; }
    void groupTesterServing(std::shared_ptr<const ProxyServingGate>, std::uint64_t) override {}
    void resetGroupState() override {}

    void resumeAcceptingTCP() override {}
    void resetConnectionCounts() override {}
    void clearSystemProxyEndpointsInForce() override {}
    void clearRoutedConnections() override {}
    std::size_t tearDownTCPRegistry() override { return 0; }
    void clearDeliveryHealth() override {}
    void clearDeclinedUDPCensus() override {}
    void closeDNSChannels() override {}
    void closeSessionPools() override {}

    void networkStateReset(std::string, std::function<void()> done) override { done(); }
    void startNetworkObservers(const std::string&) override {}
    std::function<void()> startPathMonitor(std::function<void(NetworkPathFacts)>) override { return [] {}; }
    void refreshLocalInterfaces(std::optional<std::string>) override {}
    void startFullWakeObserver(std::function<void()>) override {}
    bool fullWakeObserverRegistered() override { return false; }
    void noteSleep() override {}
    void noteWake() override {}

    TunnelRuleSet currentTunnelRules() override { return {}; }
    std::string packetFilterSummary() override { return {}; }
    std::shared_ptr<TunnelRuleWatch> makeTunnelRuleWatch(TunnelRuleSet, TunnelRuleWatch::Apply) override { return nullptr; }

    void censusReport(std::string) override {}
    void censusReportLater(std::string, std::chrono::seconds) override {}
    void recordEvent(ExtensionEventDTO) override {}
    void dispatchAppMessage(Bytes, std::function<void(std::optional<Bytes>)> reply) override { reply(std::nullopt); }

    // Makes `seams` every seam of `services`.
    static void give(ProviderServices& services, const std::shared_ptr<QuietProviderSeams>& seams) {
        services.scheduler = seams;
        services.routing = seams;
        services.connections = seams;
        services.network = seams;
        services.tunnelRules = seams;
        services.reports = seams;
    }
};

} // namespace muvelo::providertesting
