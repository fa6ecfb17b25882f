/*
 * Keeps a tunnel's rules in step with the link-local DNS servers and system proxy endpoints the
 * system reports. File events and proxy notifications reach the watch through the subscribed
 * callback, which hops onto the watch's serial queue and restarts a delay. When the delay runs
 * out, the inputs are read afresh and the ledger decides whether they go to the apply callback.
 * The ledger, the stop function and the pending delay are touched on that queue, so they need no
 * lock; the DNS file watches have their own queue and mutex.
 */
#include "extension/provider/TunnelRuleWatch.h"

#include "platform/system/DNSServers.h"
#include "platform/system/FileWatch.h"
#include "platform/provider/SystemProxySettings.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/NotificationCenter.h"
#include "shared/logging/PubLog.h"

#include <map>
#include <mutex>

namespace muvelo {

using platform::runtime::SerialQueue;
using platform::runtime::WorkItem;

namespace {

std::string tunnelRuleAddresses(const std::vector<ClaimedUDPNetworks::Network>& networks) {
    std::string text;
    for (const auto& network : networks) text += (text.empty() ? "" : ", ") + network.address;
    return text;
}

// The DNS configuration files, watched again whenever one was replaced.
class TunnelRuleDNSWatches : public std::enable_shared_from_this<TunnelRuleDNSWatches> {
public:
    explicit TunnelRuleDNSWatches(std::function<void()> changed)
        : queue_("com.ravik.Muvelo.tunnel-rules.dns"), changed_(std::move(changed)) {}

    // Needs an object already owned by a shared_ptr: openOne takes weak_from_this(), which would
    // otherwise be empty, and every file event would then be dropped.
    void open() {
        for (const std::string& path : platform::system::dnsConfigurationPaths()) openOne(path);
    }

    void cancel() {
        std::map<std::string, std::unique_ptr<platform::system::FileWatch>> taken;
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
            // The watches are swapped out under the lock and cancelled after it is released,
            // because a handler running at that moment may need the same lock in openOne.
            taken.swap(watches_);
        }
        for (auto& [path, watch] : taken) watch->cancel();
    }

private:
    void openOne(const std::string& path) {
        std::weak_ptr<TunnelRuleDNSWatches> weak = weak_from_this();
        auto watch = platform::system::FileWatch::open(
            path, platform::system::FileWatch::allEvents, queue_, [weak, path](unsigned events) {
                // The handler is kept by a watch this object owns, so a strong reference here
                // would be a cycle and neither would be freed.
                auto self = weak.lock();
                if (!self) return;
                using Event = platform::system::FileWatch::Event;
                // After these events the path may name another file or none, so it is opened again
                // before the change is reported.
                if (events & (Event::remove | Event::rename | Event::revoke)) self->openOne(path);
                self->changed_();
            });
        std::lock_guard guard(lock_);
        // A handler may reopen a file while cancel() runs; without this check the new watch would
        // be stored after the map was emptied and nobody would cancel it.
        if (cancelled_) return;
        if (watch) {
            watches_[path] = std::move(watch);
        } else {
            // Nothing could be opened, so the entry of the file that was there before goes too.
            watches_.erase(path);
        }
    }

    SerialQueue queue_;
    std::function<void()> changed_;
    std::mutex lock_;
    bool cancelled_ = false;
    std::map<std::string, std::unique_ptr<platform::system::FileWatch>> watches_;
};

} // namespace

std::string TunnelRuleSet::endpointListText(const std::vector<SystemProxyEndpoints::Endpoint>& loopback,
                                            const std::vector<SystemProxyEndpoints::Endpoint>& addressed) {
    std::string text;
    for (const auto* list : {&loopback, &addressed})
        for (const auto& endpoint : *list) text += (text.empty() ? "" : ", ") + endpoint.description();
    return text;
}

std::string TunnelRuleSet::changeDescription(const TunnelRuleSet& old, const TunnelRuleSet& now) {
    std::string text;
    if (old.linkLocalDNS != now.linkLocalDNS)
        text += "link-local DNS servers [" + tunnelRuleAddresses(old.linkLocalDNS) + "] → [" +
                tunnelRuleAddresses(now.linkLocalDNS) + "]";
    // The two lists are compared separately, so an endpoint that moves from one to the other
    // counts as a change.
    if (old.systemProxy.loopback != now.systemProxy.loopback || old.systemProxy.addressed != now.systemProxy.addressed) {
        if (!text.empty()) text += "; ";
        text += "system proxy on this computer [" + endpointListText(old.systemProxy.loopback, old.systemProxy.addressed) +
                "] → [" + endpointListText(now.systemProxy.loopback, now.systemProxy.addressed) + "]";
    }
    return text;
}

// With A applied, observing B puts B in flight and returns it. Observing C before B finishes
// returns none and sets changedMeanwhile, and finishApply then has the inputs read again, which
// finds C.
std::optional<TunnelRuleSet> TunnelRuleLedger::stage(const TunnelRuleSet& observed) {
    // This test comes before the comparison with `applied`: if the inputs go back to A while B is
    // in flight, they equal `applied`, yet B is about to replace it and A must be applied again.
    if (inFlight) {
        changedMeanwhile = true;
        return std::nullopt;
    }
    if (observed == applied) return std::nullopt;
    inFlight = observed;
    return observed;
}

TunnelRuleSet currentTunnelRuleSet() {
    TunnelRuleSet set;
    set.linkLocalDNS =
        ClaimedUDPNetworks::linkLocalDNSServers(platform::system::dnsServerTexts(platform::system::readDNSServers()));
    set.systemProxy = SystemProxyEndpoints::fromSnapshot(SystemProxySnapshot::current());
    return set;
}

std::string tunnelRuleSourcesText() {
    platform::system::DNSServerReading dns = platform::system::readDNSServers();
    SystemProxySnapshot::Source proxies = SystemProxySnapshot::Source::none;
    // Called for the source it writes to `proxies`; the snapshot itself is dropped.
    SystemProxySnapshot::current(&proxies);
    return "DNS servers from " + std::string(platform::system::dnsServerSourceName(dns.source)) +
           "; system proxy from " + SystemProxySnapshot::sourceName(proxies);
}

TunnelRuleSources TunnelRuleSources::system() {
    TunnelRuleSources sources;
    sources.observe = currentTunnelRuleSet;
    sources.subscribe = [](std::function<void()> changed) -> std::optional<Stop> {
        // Held by shared_ptr because the Stop below is a std::function, whose closure must be
        // copyable.
        auto observation = std::make_shared<platform::runtime::NotificationCenter::Observation>(
            platform::runtime::NotificationCenter::defaultCenter().addObserver(
                platform::provider::systemProxySettingsDidChangeNotification,
                platform::runtime::Executor::shared().executor(),
                [changed](const platform::runtime::Notification&) { changed(); }));
        auto dns = std::make_shared<TunnelRuleDNSWatches>(changed);
        dns->open();
        // The closure owns both subscriptions. The DNS handlers refer to their object weakly, so
        // it lives as long as a copy of this Stop does.
        return Stop([observation, dns] {
            observation->remove();
            dns->cancel();
        });
    };
    return sources;
}

std::shared_ptr<TunnelRuleWatch> TunnelRuleWatch::make(TunnelRuleSet applied, Apply apply, TunnelRuleSources sources,
                                                       SerialQueue queue) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<TunnelRuleWatch>(
        new TunnelRuleWatch(std::move(applied), std::move(apply), std::move(sources), std::move(queue)));
}

TunnelRuleWatch::TunnelRuleWatch(TunnelRuleSet applied, Apply apply, TunnelRuleSources sources, SerialQueue queue)
    : queue_(std::move(queue)), apply_(std::move(apply)), sources_(std::move(sources)) {
    // Seeds the ledger with the rules the tunnel already has, so the first check applies something
    // only if the inputs differ from them.
    ledger_.applied = std::move(applied);
}

TunnelRuleWatch::~TunnelRuleWatch() {
    // The owner stops the watch first; this only covers a watch dropped without a stop.
    if (settling_) settling_->cancel();
    // Does nothing after a stop, which leaves both members empty.
    if (store_ && *store_) (*store_)();
}

void TunnelRuleWatch::start() {
    // The strong reference keeps the watch alive until the queued start has run.
    queue_.async([self = shared_from_this()] { self->startOnQueue(); });
}

void TunnelRuleWatch::stop() {
    queue_.syncOrInline([this] { stopOnQueue(); });
}

TunnelRuleLedger TunnelRuleWatch::ledger() const {
    return queue_.syncOrInline([this] { return ledger_; });
}

void TunnelRuleWatch::startOnQueue() {
    // A filled store_ means the watch is running, so a second start does not subscribe twice.
    if (store_) return;
    std::weak_ptr<TunnelRuleWatch> weak = weak_from_this();
    SerialQueue queue = queue_;
    std::optional<TunnelRuleSources::Stop> stop;
    if (sources_.subscribe) {
        // The callback may come from any thread, so it carries its own copy of the queue and
        // touches the watch only once it is on it.
        stop = sources_.subscribe([weak, queue] {
            queue.async([weak] {
                if (auto self = weak.lock()) self->settle();
            });
        });
    }
    if (!stop) {
        PubLog::lifecycle().error("Tunnel rules: cannot watch the system's DNS and proxy configuration — a link-local "
                                  "DNS server or a system proxy that appears later is not claimed");
        return;
    }
    store_ = std::move(stop);
    // Catches a change made after the initial set was read but before the subscription began.
    reapplyIfChanged();
}

void TunnelRuleWatch::stopOnQueue() {
    if (settling_) {
        settling_->cancel();
        settling_.reset();
    }
    if (store_) {
        TunnelRuleSources::Stop stop = std::move(*store_);
        // Emptied before the stop is called: an empty store_ is what makes reapplyIfChanged return
        // early from here on.
        store_.reset();
        if (stop) stop();
    }
}

// Each change cancels the pending check and schedules a new one. Changes at 0, 0.4 and 0.9 s lead
// to one check at about 1.9 s.
void TunnelRuleWatch::settle() {
    if (settling_) settling_->cancel();
    std::weak_ptr<TunnelRuleWatch> weak = weak_from_this();
    WorkItem item([weak] {
        if (auto self = weak.lock()) self->reapplyIfChanged();
    });
    settling_ = item;
    queue_.asyncAfter(platform::runtime::Seconds(settleSeconds), item);
}

void TunnelRuleWatch::reapplyIfChanged() {
    // A check or a finished application can still arrive on the queue after a stop; it ends here.
    if (!store_) return;
    TunnelRuleSet observed = sources_.observe ? sources_.observe() : ledger_.applied;
    std::optional<TunnelRuleSet> staged = ledger_.stage(observed);
    if (!staged) return;
    // Logged while `applied` still holds the old set; finishApply replaces it later.
    PubLog::lifecycle().infoTunnelRulesChanged(TunnelRuleSet::changeDescription(ledger_.applied, *staged));
    std::weak_ptr<TunnelRuleWatch> weak = weak_from_this();
    SerialQueue queue = queue_;
    // The answer may come on any thread, even before this call returns, and is handed to the queue
    // so that the ledger changes only there.
    apply_(*staged, [weak, queue](bool applied) {
        if (!weak.lock()) return;
        queue.async([weak, applied] {
            if (auto self = weak.lock()) self->finishApply(applied);
        });
    });
}

// On success the set in flight becomes the applied one. On refusal `applied` stays as it was, so
// the same inputs still count as a change at the next check; the refusal alone schedules none.
void TunnelRuleWatch::finishApply(bool applied) {
    if (applied) {
        if (ledger_.inFlight) ledger_.applied = *ledger_.inFlight;
    } else {
        PubLog::lifecycle().error("Tunnel rules: the system refused the tunnel's rules; the ones in force stay");
    }
    ledger_.inFlight.reset();
    // The flag is read and cleared, and inFlight emptied, before the new check; otherwise stage()
    // would still see an application running and only note the change again.
    bool again = ledger_.changedMeanwhile;
    ledger_.changedMeanwhile = false;
    if (again) reapplyIfChanged();
}

} // namespace muvelo
