/*
 * Feeds the Traffic page from two sides: Statistics forwards the model's report, live and reset
 * calls to the traffic collector, while Sources reads rules, proxies and the active configuration
 * for the view. Sources keeps no rows itself; its methods read the store or the directory afresh,
 * and its changed signal tells listeners when to ask again. A std::exception while reading the
 * store is logged and turned into an empty or absent result.
 */
#include "app/launch/TrafficPageWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#include "app/launch/AppGraph.h"
#include "app/launch/LiveTrafficCollector.h"
#include "app/rules/AppResolver.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreDidSavePublisher.h"
#include "app/traffic/TrafficPageView.h"

#include <exception>

namespace muvelo {

class LiveTrafficPage::Statistics final : public TrafficPageModel::Dependencies {
public:
    Statistics(TrafficCollector& collector, platform::runtime::Clock& clock) : collector_(collector), clock_(clock) {}
    asio::awaitable<TrafficReport> report(TrafficQuery query) override { return collector_.report(std::move(query)); }
    asio::awaitable<TrafficLive> live() override { return collector_.live(); }
    asio::awaitable<void> reset() override { return collector_.clearAll(TrafficCollector::clearedDetails); }
    Date now() override { return clock_.wallNow(); }
    TrafficCalendar calendar() override { return TrafficCalendar::current(); }

private:
    TrafficCollector& collector_;
    platform::runtime::Clock& clock_;
};

// Store saves and directory changes end in the same changed signal, so a listener cannot tell them
// apart and has to reread whatever it shows.
class LiveTrafficPage::Sources final : public TrafficPageSources {
public:
    Sources(AppGraph& configuration, AppResolver& resolver) : configuration_(configuration), resolver_(resolver) {
        // The callback captures this. saves_ is the last member, so the observation is released
        // before the other members go, and the connection below names this as its context, so Qt
        // drops it with the object.
        saves_ = storeDidSavePublisher(PersistenceStack::configurationEntityNames(), [this] { emit changed(); },
                                       MainActor::current().executor());
        QObject::connect(&configuration_.outbounds(), &OutboundDirectorySource::directoryChanged, this, [this] { emit changed(); });
    }

    // The first active configuration in fetch order wins. None can mean no store, no active
    // configuration or a failed read.
    std::optional<UUID> activeConfigurationID() override {
        std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
        if (!store) return std::nullopt;
        try {
            for (const AppConfiguration& configuration : AppConfiguration::fetchAll(store->mainContext())) {
                if (configuration.isActive()) return configuration.id();
            }
        } catch (const std::exception& error) {
            AppLog::data().errorEvent("traffic-configurations-read-failed", std::string("error=") + error.what());
        }
        return std::nullopt;
    }

    std::vector<TrafficRuleSummary> ruleSummaries() override {
        std::vector<TrafficRuleSummary> out;
        const std::optional<UUID> active = activeConfigurationID();
        std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
        if (!active || !store) return out;
        try {
            std::vector<AppRule> rules;
            for (AppRule& rule : AppRule::fetchAll(store->mainContext())) {
                // Rules with a parent are left out, so the rows are the top-level rules of the
                // active configuration. The loop takes non-const references so that the kept rules
                // can be moved out of the fetched list.
                if (rule.isDeleted() || rule.parentRuleID() || rule.configurationID() != active) continue;
                rules.push_back(std::move(rule));
            }
            AppRule::sort(rules);
            for (const AppRule& rule : rules) {
                // A local copy: the summary may show another mode than the stored one without
                // changing the rule.
                ProxyMode mode = rule.proxyMode();
                // A proxy rule without its proxy blocks.
                if (mode == ProxyMode::proxy && !rule.targetProxyID()) mode = ProxyMode::block;
                out.push_back({rule.id(), rule.displayName(), rule.isEnabled(), mode, rule.targetHosts(), rule.targetPorts()});
            }
        } catch (const std::exception& error) {
            AppLog::data().errorEvent("traffic-rules-read-failed", std::string("error=") + error.what());
            // The failure may come after some rows were added; clearing them gives the page the
            // whole list or an empty one, not a part of it.
            out.clear();
        }
        return out;
    }

    std::vector<TrafficProxySummary> proxySummaries() override {
        std::vector<TrafficProxySummary> out;
        const OutboundDirectory& directory = configuration_.outbounds().directory();
        // Groups come before single proxies in the result.
        for (const auto& entry : directory.groups) out.push_back({entry.id, entry.name});
        for (const auto& entry : directory.proxies) out.push_back({entry.id, entry.name});
        return out;
    }

    // Collects the IDs that still stand for something. Unlike ruleSummaries(), it takes rules of
    // all configurations, including those with a parent, and adds the directory's groups, proxies,
    // subscriptions and nodes.
    std::optional<std::set<UUID>> existingSubjects() override {
        std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
        if (!store) return std::nullopt;
        std::set<UUID> ids;
        try {
            for (const AppRule& rule : AppRule::fetchAll(store->mainContext()))
                if (!rule.isDeleted()) ids.insert(rule.id());
        } catch (const std::exception& error) {
            AppLog::data().errorEvent("traffic-rules-read-failed", std::string("error=") + error.what());
            // An absent set says that the subjects are unknown. Returning the IDs gathered so far
            // would make existing rules look deleted.
            return std::nullopt;
        }
        const OutboundDirectory& directory = configuration_.outbounds().directory();
        for (const auto* list : {&directory.groups, &directory.proxies, &directory.subscriptions})
            for (const auto& entry : *list) ids.insert(entry.id);
        for (const auto& [id, node] : directory.nodes) ids.insert(id);
        return ids;
    }

    std::optional<App> resolvedApp(const std::string& key) override {
        auto resolved = resolver_.resolveCached(key);
        // Without a cached answer the caller gets no name or icon and needs its own fallback.
        if (!resolved) return std::nullopt;
        return App{QString::fromStdString(resolved->name), resolved->icon};
    }

private:
    AppGraph& configuration_;
    AppResolver& resolver_;
    platform::runtime::NotificationCenter::Observation saves_;
};

// model_ holds a reference to *statistics_, which is declared first in the class and so is made
// before the model and destroyed after it.
LiveTrafficPage::LiveTrafficPage(AppGraph& configuration, AppResolver& resolver)
    : statistics_(std::make_unique<Statistics>(configuration.traffic(), configuration.actor().clock())),
      sources_(std::make_unique<Sources>(configuration, resolver)),
      model_(std::make_unique<TrafficPageModel>(*statistics_, configuration.actor().executor(), configuration.actor().clock())) {}

LiveTrafficPage::~LiveTrafficPage() = default;

QWidget* LiveTrafficPage::makePage() { return new TrafficPageView(*model_, *sources_); }

} // namespace muvelo
