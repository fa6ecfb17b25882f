#pragma once

// The subscriptions page's live services: the month's traffic of each subscription through the app's
// traffic collector, this computer's interfaces (read again after each network change while the page
// shows), the app's latency tester for the nodes sheet, and the sheets over the store's main context.

#include "app/proxies/OutboundInterfacePicker.h"
#include "app/subscriptions/SubscriptionListModel.h"
#include "app/traffic/TrafficThroughput.h"

#include <memory>

class QWidget;

namespace muvelo {

class AppGraph;
class LiveGroupCreation;
class NetworkChangeMonitor;
class PresentedSubscriptionSheets;
class ProxyHealthMonitor;
class ProxyLatencyTester;
class SubscriptionUpdates;

class LiveSubscriptionPage {
public:
    // All of them outlive this.
    LiveSubscriptionPage(AppGraph& configuration, SubscriptionUpdates& updates, ProxyLatencyTester& latency,
                         const ProxyHealthMonitor& health, const NetworkChangeMonitor& networkChanges);
    ~LiveSubscriptionPage();
    // None without a configuration store.
    QWidget* makePage();
    // The form for a new subscription over `page`; nothing without a configuration store.
    void openAddForm(QWidget* page);

private:
    class MonthTotals;
    // Made once the store is open; none before.
    PresentedSubscriptionSheets* sheets();
    AppGraph& configuration_;
    SubscriptionUpdates& updates_;
    ProxyLatencyTester& latency_;
    const ProxyHealthMonitor& health_;
    const NetworkChangeMonitor& networkChanges_;
    std::unique_ptr<MonthTotals> totals_;
    // The month's totals live as long as the services, so a page shown again finds them.
    std::unique_ptr<TrafficThroughput> throughput_;
    SystemOutboundInterfaceChoices interfaceChoices_;
    SystemConnectedInterfaceNames interfaceNames_;
    std::unique_ptr<PresentedSubscriptionSheets> sheets_;
    std::shared_ptr<ModelContainer> sheetsStore_; // the store `sheets_` edits
    std::unique_ptr<LiveGroupCreation> createGroup_;
};

} // namespace muvelo
