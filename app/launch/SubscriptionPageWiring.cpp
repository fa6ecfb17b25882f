/*
 * Connects the subscriptions page to the app's services and keeps what has to survive a page being
 * closed. makePage() and openAddForm() both go through sheets(), which needs an open configuration
 * store and builds the sheets on first use. The page gets pointers and references to members held
 * here, so this object has to outlive the pages it makes.
 */
#include "app/launch/SubscriptionPageWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/OutboundDirectory.h"
#include "app/launch/AppGraph.h"
#include "app/launch/GroupSheetWiring.h"
#include "app/launch/LiveTrafficCollector.h"
#include "app/shell/MainActor.h"
#include "app/subscriptions/SubscriptionListView.h"
#include "app/subscriptions/SubscriptionSheetViews.h"
#include "app/traffic/TrafficCollector.h"
#include "platform/defaults/UserDefaults.h"

namespace muvelo {

// Adapts the collector's totals to the interface TrafficThroughput asks for, forwarding the
// interval unchanged.
class LiveSubscriptionPage::MonthTotals final : public TrafficThroughput::Totals {
public:
    explicit MonthTotals(TrafficCollector& collector) : collector_(collector) {}
    asio::awaitable<std::unordered_map<UUID, TrafficCounts>> totals(DateInterval interval) override {
        return collector_.totals(interval);
    }

private:
    TrafficCollector& collector_;
};

// totals_ is declared before throughput_, so it exists when throughput_ takes a reference to it
// and is destroyed after it.
LiveSubscriptionPage::LiveSubscriptionPage(AppGraph& configuration, SubscriptionUpdates& updates, ProxyLatencyTester& latency,
                                           const ProxyHealthMonitor& health, const NetworkChangeMonitor& networkChanges)
    : configuration_(configuration), updates_(updates), latency_(latency), health_(health), networkChanges_(networkChanges),
      totals_(std::make_unique<MonthTotals>(configuration.traffic())),
      throughput_(std::make_unique<TrafficThroughput>(*totals_, MainActor::current().executor(), MainActor::current().clock())),
      createGroup_(std::make_unique<LiveGroupCreation>(configuration, latency)) {}

// Defined here because the header only forward-declares types held by unique_ptr, and deleting
// them needs their full definitions.
LiveSubscriptionPage::~LiveSubscriptionPage() = default;

PresentedSubscriptionSheets* LiveSubscriptionPage::sheets() {
    std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
    if (!store) return nullptr;
    // The sheets are bound to one store's main context, so a different store needs a new set.
    // Holding the old store in sheetsStore_ keeps its address from being reused, which makes the
    // pointer comparison reliable.
    if (!sheets_ || sheetsStore_ != store) {
        sheets_ = std::make_unique<PresentedSubscriptionSheets>(store->mainContext(), configuration_.editing(),
                                                                configuration_.subscriptionSecrets(), updates_, latency_,
                                                                health_, interfaceChoices_);
        sheetsStore_ = store;
    }
    return sheets_.get();
}

void LiveSubscriptionPage::openAddForm(QWidget* page) {
    if (PresentedSubscriptionSheets* made = sheets()) made->openForm(std::nullopt, page);
}

QWidget* LiveSubscriptionPage::makePage() {
    std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
    // Calling sheets() here also fills sheets_, which is dereferenced below.
    if (!store || !sheets()) return nullptr;
    auto model = std::make_unique<SubscriptionListModel>(
        store, configuration_.outbounds(), updates_, configuration_.editing(), configuration_.subscriptionSecrets(),
        platform::defaults::UserDefaults::standard(),
        SubscriptionListModel::Live{throughput_.get(), &networkChanges_, &interfaceNames_});
    return new SubscriptionListView(std::move(model), *sheets_, createGroup_.get());
}

} // namespace muvelo
