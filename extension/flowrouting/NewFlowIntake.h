#pragma once

// The provider's answer to a new app flow, given at once on the platform's thread: hand back what
// the system must keep carrying itself (the app's own measurements, this machine, non-routable and
// private destinations, fake addresses we never gave this app, flows no rule wants) and start the
// one task that carries each flow it takes.

#include "extension/decision/PendingFlowsCache.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/flowrouting/TCPFlowRelay.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/provider/AppProxyFlow.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "shared/model/ProxySettings.h"
#include "shared/network/SystemProxyEndpoints.h"

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class FilterFlowSenders;
class LocalInterfaceAddressStore;
class UDPPassThroughPolicy;

// The operating-system version as the process reports it (major, minor, patch).
struct SystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    friend auto operator<=>(const SystemVersion&, const SystemVersion&) = default;
};

enum class OwnMeasurementClass { none, endpoint, fakeAddress };

// A new flow's answer as the provider asks for it, at once on the platform's thread. True: the flow
// is taken and a task owns it. False: the system carries it.
class NewFlowAnswer {
public:
    virtual ~NewFlowAnswer() = default;
    virtual bool handleTCP(const std::shared_ptr<platform::provider::AppProxyTCPFlow>& flow) = 0;
    virtual bool handleUDP(const std::shared_ptr<platform::provider::AppProxyUDPFlow>& flow,
                           const std::optional<platform::provider::HostEndpoint>& initialRemoteEndpoint) = 0;
};

// What the intake reads of the provider it answers for.
class FlowIntakeHost {
public:
    virtual ~FlowIntakeHost() = default;
    // A copy of the provider's settings, taken under its settings lock.
    virtual ProxySettings settings() const = 0;
    // The provider's throttle of hand-back lines.
    virtual bool shouldLogNoisy(std::string_view key) = 0;
    // The flows come from the local proxy, where each was sent on purpose: a TCP flow the rules
    // leave direct gets its decision line too. Under transparent capture every flow of the system
    // passes here, and those lines stay away.
    virtual bool servesLocalProxy() const = 0;
};

// The rules' answers the intake can have at once, without waiting for the app to be identified.
class FlowPlans {
public:
    using Token = std::span<const std::uint8_t>;
    virtual ~FlowPlans() = default;
    virtual FlowPlan plan(Token token, std::optional<std::string_view> signing, bool isUDP) = 0;
    // The keys a fake address is held under for the token's app; none when it is not known yet.
    virtual std::optional<std::set<std::string>> holderKeys(Token token) = 0;
    // The rule snapshot's own-measurement destinations, asked for one TCP flow.
    virtual OwnMeasurementMatch ownMeasurement(MeasurementFlowSource source,
                                               std::optional<std::string_view> remoteHostname,
                                               std::optional<std::string_view> host,
                                               std::optional<std::int64_t> port) = 0;
    // The same destinations asked for one UDP flow.
    virtual bool udpOwnMeasurement(MeasurementFlowSource source, std::optional<std::string_view> remoteHostname,
                                   std::optional<std::string_view> host, std::optional<std::int64_t> port) = 0;
    virtual SystemProxyEndpoints systemProxyEndpoints() = 0;
};

// What the intake asks about a flow's sender.
class FlowSenderChecks {
public:
    using Token = std::span<const std::uint8_t>;
    virtual ~FlowSenderChecks() = default;
    // Whether the token's process runs our installed app binary (judged by its executable file,
    // never by an identifier the process states).
    virtual bool isOwnApp(Token token) = 0;
    // The executable path of the token's process, for the app's label; none when unreadable.
    virtual std::optional<std::string> executablePath(Token token) = 0;
    // The sender is a proxy server of this machine, or listens on the port.
    virtual bool isLocalProxySender(std::uint16_t proxyPort, Token token) = 0;
    // Identifies the token's process now, while it surely runs (the platform found it holding the
    // flow's socket a moment ago), and keeps the identity on the flow for its later decisions.
    virtual void identifyAtOnce(platform::provider::AppProxyFlow& flow, Token token,
                                std::optional<std::string_view> signing) = 0;
};

// A UDP flow the intake took: early (an app whose plan takes UDP while DNS is redirected) or by
// its plan.
struct UDPFlowTake {
    std::shared_ptr<platform::provider::AppProxyUDPFlow> flow;
    std::optional<platform::provider::HostEndpoint> initialRemoteEndpoint;
    bool planned = false;
    // The app's own measurement: relayed directly, unchanged, under no rule.
    bool ownMeasurement = false;
};

// A flow the rules leave direct, as Discovery mode records it.
struct DirectFlowNote {
    Bytes token;
    std::string signing;
    std::string protocol;  // "TCP", "UDP"
    std::string endpointText;
};

// The tasks a taken flow is handed to; each owns its flow from then on.
class TakenFlowStarts {
public:
    virtual ~TakenFlowStarts() = default;
    virtual void startRelay(TCPRelayStart start) = 0;
    virtual void startSystemProxyHandOn(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow) = 0;
    virtual void startUDPFlow(UDPFlowTake take) = 0;
    // Discovery mode is on and its fall-back is direct: flows left direct are recorded.
    virtual bool recordsDirectFlows() const = 0;
    virtual void recordDirectFlow(DirectFlowNote note) = 0;
};

class NewFlowIntake final : public NewFlowAnswer {
public:
    using Token = std::span<const std::uint8_t>;
    using TCPFlow = std::shared_ptr<platform::provider::AppProxyTCPFlow>;
    using UDPFlow = std::shared_ptr<platform::provider::AppProxyUDPFlow>;

    struct Seams {
        std::shared_ptr<FlowIntakeHost> host;
        std::shared_ptr<FlowPlans> plans;
        std::shared_ptr<FlowSenderChecks> senders;
        std::shared_ptr<TakenFlowStarts> starts;
        LocalInterfaceAddressStore& localAddresses;
        FakeIPAllocator& fakeIPs;
        // The senders the content filter recorded for UDP flows that name this extension.
        FilterFlowSenders& filterSenders;
        // Runs the UDP-only tests; none: every UDP flow the plan leaves is handed back.
        std::shared_ptr<UDPPassThroughPolicy> udpPolicy;
        // The wall clock the fake addresses are read at.
        Date (*now)() = &Date::now;
    };

    // Every seam but the UDP policy must be given.
    explicit NewFlowIntake(Seams seams);

    // The hooks of its UDP policy left empty, and a seam not given.
    std::vector<std::string> unsetHooks() const;

    bool handleTCP(const TCPFlow& flow) override;
    bool handleUDP(const UDPFlow& flow, const std::optional<platform::provider::HostEndpoint>& initialRemoteEndpoint) override;

    // A flow aimed at a system proxy endpoint of this machine.
    bool takeSystemProxyFlow(const TCPFlow& flow, Token token, std::string_view signing, std::string_view label);

    // The signing identifier, else the executable path, else "unknown".
    static std::string appLabel(std::string_view signing, const std::optional<std::string>& executablePath);
    // The host, then ":" and the port when it is known.
    static std::string destinationText(std::string_view host, std::optional<std::int64_t> port);
    // A decimal port text read as a signed number; none when absent or not a whole number.
    static std::optional<std::int64_t> parsePort(std::string_view text);

private:
    // Who sent a flow: its audit token and signing identifier (none when the content filter named the
    // sender), its label read once when first needed.
    struct Sender {
        Bytes token;
        std::string signing;
        bool filtered = false;
        mutable std::optional<std::string> label;
        std::optional<std::string_view> signingView() const;
    };
    // A UDP flow that names this extension as its sender gets the sender the content filter recorded
    // for it, when there is one; either is told.
    void resolveFilteredSender(platform::provider::AppProxyUDPFlow& flow, const std::string& target) const;
    // `target` names the destination in the line about a sender whose process could not be found.
    Sender senderOf(const platform::provider::AppProxyFlow& flow, bool isUDP, const std::string& target) const;
    const std::string& labelOf(const Sender& sender) const;
    // A private destination the plan's proxies do not reach is left to the system (and said so).
    bool bypassesPrivateDestination(const std::string& host, std::optional<std::int64_t> port, const FlowPlan& plan,
                                    const Sender& sender) const;
    // A TCP flow to a fake address: taken when the address is ours to claim for this sender.
    bool takeFakeAddressFlow(const TCPFlow& tcp, const std::string& host, std::optional<std::int64_t> port,
                             bool servesDNS, bool ownToFake, const Sender& sender);
    void logNoisy(const std::string& key, const std::function<std::string()>& text) const;

    Seams seams_;
};

} // namespace muvelo
