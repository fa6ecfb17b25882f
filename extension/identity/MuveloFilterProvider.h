#pragma once

// The content filter: records the sender of every UDP socket flow for the proxy provider, and holds
// back the flows of kill-switch apps whenever the proxy provider is not serving.

#include "extension/identity/FilterFlowSenders.h"
#include "extension/identity/ProxyServingGate.h"
#include "platform/provider/FilterDataProvider.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Executor.h"
#include "shared/ipc/KillSwitchRouting.h"
#include "shared/runtime/LogThrottle.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace muvelo {

class AppInventory;

enum class FilterPosture { standDown, onDuty };

class ExtensionEventLogger;

class MuveloFilterProvider : public platform::provider::FilterDataProviderBase,
                             public std::enable_shared_from_this<MuveloFilterProvider> {
public:
    static constexpr double settingsDeadline = 5.0;

    // What the filter reaches outside itself.
    struct Collaborators {
        // Required, as is the executor below.
        ProxyServingGate* gate = nullptr;
        FilterFlowSenders* senders = nullptr;
        std::function<void()> startInventory;
        // Whether a kill-switch rule holds the app of this token, and the app's executable path.
        std::function<std::pair<bool, std::optional<std::string>>(std::span<const std::uint8_t> auditToken)>
            killSwitchHold;
        std::function<bool(std::string_view path)> isProxyServerPath;
        // Puts the routing copy into the rule store unless the tunnel holds the store.
        std::function<void(KillSwitchVendorConfiguration configuration, std::string source)> applyRouting;
        std::function<std::optional<std::string>(std::int32_t pid)> executablePathOfPID;
        // True when the token's process runs our installed app or extension binary.
        std::function<bool(std::span<const std::uint8_t> auditToken)> isOwnProgram;
        // An error event for the app's activity log.
        std::function<void(std::string title, std::string details)> reportEvent;
        // The platform's name of a provider stop reason.
        std::function<std::string(int reason)> stopReasonName;
        std::int32_t ownPID = 0;
        platform::runtime::Clock* clock = &platform::runtime::Clock::system();
        asio::any_io_executor executor;

        // What the filter needs of the rule store and the pending-flow cache.
        struct RuleStoreHooks {
            std::function<std::pair<bool, std::optional<std::string>>(std::span<const std::uint8_t> auditToken)>
                killSwitchHold;
            std::function<bool(std::string_view path)> isProxyServerPath;
            // Runs `body` on the rule store's actor with the store's owning tunnel session and the
            // store's configuration replacement.
            using Replace = std::function<void(const RoutingConfiguration&)>;
            std::function<void(std::function<void(std::optional<std::uint64_t> owner, const Replace& replace)> body)>
                onRuleStore;
            std::function<std::string(int reason)> stopReasonName;

            std::vector<std::string> unsetHooks() const;
        };
        // The serving session's `gate`, the `senders` table, the app `inventory` it starts and the
        // system's identity readings, with the rule store reached through `hooks`; its events are
        // told to `events`. All must outlive it.
        static Collaborators live(RuleStoreHooks hooks, ExtensionEventLogger& events, ProxyServingGate& gate,
                                  FilterFlowSenders& senders, AppInventory& inventory);

        std::vector<std::string> unsetHooks() const;
    };

    // Puts the routing copy into the store unless the tunnel's live session owns it; logs either way.
    static void applyRoutingOnStore(const ProxyServingGate& gate, std::optional<std::uint64_t> owner,
                                    const Collaborators::RuleStoreHooks::Replace& replace,
                                    const KillSwitchVendorConfiguration& configuration, const std::string& source);

    struct State {
        std::optional<KillSwitchVendorConfiguration> configuration;
        int protectedRuleCount = 0;
        std::optional<FilterPosture> loggedPosture;
        std::uint64_t dropped = 0;
        std::uint64_t allowed = 0;
    };

    explicit MuveloFilterProvider(Collaborators collaborators);
    ~MuveloFilterProvider() override;

    void startFilter(platform::provider::ErrorCompletion completion) override;
    void stopFilter(int reason, std::function<void()> completion) override;
    platform::provider::FilterNewFlowVerdict handleNewFlow(const platform::provider::FilterSocketFlow& flow) override;

    void readVendorConfiguration(const std::string& source);
    void servingChanged(bool serving);
    void applyRoutingToRuleStore(const std::string& source);
    FilterPosture currentPosture() const;
    void logPosture(const std::string& source);
    bool allowsHeldFlow(std::span<const std::uint8_t> appToken, const platform::provider::FilterSocketFlow& flow,
                        const std::optional<std::string>& appPath);
    bool isOwnOrProxyServer(std::span<const std::uint8_t> appToken, const std::optional<std::string>& appPath) const;
    static std::string flowDescription(const platform::provider::FilterSocketFlow& flow);

    // The enabled rules (top-level, or children of an enabled top-level rule) with the kill switch on
    // and a target other than direct.
    static int protectedRules(const RoutingConfiguration& routing);

    State state() const;

private:
    Collaborators collaborators_;
    mutable std::mutex stateLock_;
    State state_;
    Observation configurationObservation_;
    LogThrottle dropLineThrottle_;
    LogThrottle systemDNSLineThrottle_;
};

} // namespace muvelo
