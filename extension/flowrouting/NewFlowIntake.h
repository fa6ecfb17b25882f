#pragma once

// The provider's answer to a new app flow, given at once on the platform's thread: hand back what
// the system must keep carrying itself (the app's own measurements, this machine, non-routable and
// private destinations, fake addresses we never gave this app, flows no rule wants) and start the
// one task that carries each flow it takes.

#include "extension/decision/PendingFlowsCache.h"
#include "extension/dns/FakeIPAllocator.h"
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

class NewFlowIntake {
public:
    using Token = std::span<const std::uint8_t>;
    using TCPFlow = std::shared_ptr<platform::provider::AppProxyTCPFlow>;
    using UDPFlow = std::shared_ptr<platform::provider::AppProxyUDPFlow>;

    struct Environment {
        // A copy of the provider's settings, taken under its settings lock.
        std::function<ProxySettings()> settings;
        std::function<FlowPlan(Token token, std::optional<std::string_view> signing, bool isUDP)> plan;
        std::function<std::optional<std::set<std::string>>(Token token)> holderKeys;
        // The rule snapshot's own-measurement destinations, asked for one TCP flow.
        std::function<OwnMeasurementMatch(MeasurementFlowSource source, std::optional<std::string_view> remoteHostname,
                                          std::optional<std::string_view> host, std::optional<std::int64_t> port)>
            classifyOwnMeasurement;
        // Whether the token's process runs our installed app binary (judged by its executable file,
        // never by an identifier the process states).
        std::function<bool(Token token)> isOwnApp;
        // The executable path of the token's process, for the app's label; none when unreadable.
        std::function<std::optional<std::string>(Token token)> executablePath;
        // The sender is a proxy server of this machine, or listens on the port.
        std::function<bool(std::uint16_t proxyPort, Token token)> isLocalProxySender;
        std::function<SystemProxyEndpoints()> systemProxyEndpoints;
        // Discovery mode is on and its fall-back is direct.
        std::function<bool()> discoveryRecordsDirect;
        // The provider's throttle of hand-back lines.
        std::function<bool(std::string_view key)> shouldLogNoisy;
        // The flows come from the local proxy, where each was sent on purpose: a TCP flow the rules
        // leave direct gets its decision line too. Under transparent capture every flow of the
        // system passes here, and those lines stay away.
        std::function<bool()> servesLocalProxy;
        std::function<Date()> now;
        LocalInterfaceAddressStore* localAddresses = nullptr;
        FakeIPAllocator* fakeIPs = nullptr;
        // Runs the UDP-only tests; none: every UDP flow the plan leaves is handed back.
        std::shared_ptr<UDPPassThroughPolicy> udpPolicy;

        // The tasks a taken flow is handed to; each owns its flow from then on.
        std::function<void(TCPFlow flow, FakeIPFlowDisposition disposition, bool ownMeasurementToFakeAddress)> startTCPRelay;
        std::function<void(TCPFlow flow)> startSystemProxyHandOn;
        std::function<void(UDPFlow flow, Bytes token, std::optional<platform::provider::HostEndpoint> initial, bool planned)>
            startUDPFlow;
        // Records a flow that goes direct while Discovery mode falls back to direct.
        std::function<void(Bytes token, std::string signing, std::string protocol, std::string endpointText)> startDiscovery;

        std::vector<std::string> unsetHooks() const;
    };

    explicit NewFlowIntake(Environment environment);

    // The hooks of its environment (and of its UDP policy) left empty.
    std::vector<std::string> unsetHooks() const;

    // True: the flow is taken and a task owns it. False: the system carries it.
    bool handleTCP(const TCPFlow& flow);
    bool handleUDP(const UDPFlow& flow, const std::optional<platform::provider::HostEndpoint>& initialRemoteEndpoint);

    // A flow aimed at a system proxy endpoint of this machine.
    bool takeSystemProxyFlow(const TCPFlow& flow, Token token, std::string_view signing, std::string_view label);

    // The signing identifier, else the executable path, else "unknown".
    static std::string appLabel(std::string_view signing, const std::optional<std::string>& executablePath);
    // The host, then ":" and the port when it is known.
    static std::string destinationText(std::string_view host, std::optional<std::int64_t> port);
    // A decimal port text read as a signed number; none when absent or not a whole number.
    static std::optional<std::int64_t> parsePort(std::string_view text);

private:
    bool handle(platform::provider::AppProxyFlow& flow, const TCPFlow& tcp, const UDPFlow& udp,
                const std::optional<platform::provider::HostEndpoint>& initial);
    void logNoisy(const std::string& key, const std::function<std::string()>& text) const;

    Environment environment_;
};

} // namespace muvelo
