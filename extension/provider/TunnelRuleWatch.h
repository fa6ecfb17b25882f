#pragma once

// The changing inputs of the tunnel's network settings (link-local DNS servers, system proxy
// endpoints) and the watch that applies them again when the system's DNS or proxy configuration
// changes: bursts are coalesced (one check a second after the last change), one application runs at
// a time, and the inputs last applied with success are kept.

#include "extension/provider/ClaimedUDPNetworks.h"
#include "platform/runtime/SerialQueue.h"
#include "shared/network/SystemProxyEndpoints.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct TunnelRuleSet {
    std::vector<ClaimedUDPNetworks::Network> linkLocalDNS;
    SystemProxyEndpoints systemProxy;

    // "link-local DNS servers [a] → [b]; system proxy on this computer [x] → [y]" (changed parts only).
    static std::string changeDescription(const TunnelRuleSet& old, const TunnelRuleSet& now);
    // "127.0.0.1:8080, [::1]:8080": loopback endpoints first, then the addressed ones.
    static std::string endpointListText(const std::vector<SystemProxyEndpoints::Endpoint>& loopback,
                                        const std::vector<SystemProxyEndpoints::Endpoint>& addressed);

    friend bool operator==(const TunnelRuleSet&, const TunnelRuleSet&) = default;
};

struct TunnelRuleLedger {
    TunnelRuleSet applied;
    std::optional<TunnelRuleSet> inFlight;
    bool changedMeanwhile = false;

    // The set to apply now, or none: one already in flight (noted for later), or nothing changed.
    std::optional<TunnelRuleSet> stage(const TunnelRuleSet& observed);

    friend bool operator==(const TunnelRuleLedger&, const TunnelRuleLedger&) = default;
};

// Where the watch learns the inputs and their changes.
struct TunnelRuleSources {
    // The inputs now.
    std::function<TunnelRuleSet()> observe;
    // Starts notifications of changes (from any thread); the returned stop ends them. None when the
    // configuration cannot be watched.
    using Stop = std::function<void()>;
    std::function<std::optional<Stop>(std::function<void()> changed)> subscribe;

    // The system's DNS servers and proxy settings, through the platform's readers.
    static TunnelRuleSources system();
};

// The inputs as the system gives them now.
TunnelRuleSet currentTunnelRuleSet();
// Where the inputs come from on this host ("DNS servers from systemd-resolved; system proxy from
// none"), so a missing source shows in reports.
std::string tunnelRuleSourcesText();

class TunnelRuleWatch : public std::enable_shared_from_this<TunnelRuleWatch> {
public:
    // Applies a set and later reports true (applied) or false, from any thread, once.
    using Apply = std::function<void(TunnelRuleSet, std::function<void(bool)>)>;

    static constexpr double settleSeconds = 1.0;

    static std::shared_ptr<TunnelRuleWatch> make(TunnelRuleSet applied, Apply apply,
                                                 TunnelRuleSources sources = TunnelRuleSources::system(),
                                                 platform::runtime::SerialQueue queue =
                                                     platform::runtime::SerialQueue("com.ravik.Muvelo.tunnel-rules"));
    ~TunnelRuleWatch();

    // Returns at once; watching starts on the watch's queue.
    void start();
    // Runs on the watch's queue and waits for it; never call it from that queue.
    void stop();

    // A copy taken on the queue (never from the queue itself).
    TunnelRuleLedger ledger() const;
    const platform::runtime::SerialQueue& queue() const noexcept { return queue_; }

private:
    TunnelRuleWatch(TunnelRuleSet applied, Apply apply, TunnelRuleSources sources, platform::runtime::SerialQueue queue);

    void startOnQueue();
    void stopOnQueue();
    void settle();
    void reapplyIfChanged();
    void finishApply(bool applied);

    platform::runtime::SerialQueue queue_;
    Apply apply_;
    TunnelRuleSources sources_;
    // Only on the queue:
    TunnelRuleLedger ledger_;
    std::optional<TunnelRuleSources::Stop> store_;
    std::optional<platform::runtime::WorkItem> settling_;
};

} // namespace muvelo
