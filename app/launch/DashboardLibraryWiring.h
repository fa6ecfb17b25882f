#pragma once

// The dashboard's plus buttons in the running app: the proxy, subscription, policy group and
// configuration sheets and the rule editor in add mode, each over the page that asked.

#include "app/dashboard/DashboardStats.h"
#include "app/launch/GroupSheetWiring.h"

namespace muvelo {

class AppGraph;
class LiveRuleEditor;
class LiveSubscriptionPage;
class ProxyEditorSheets;
class ProxyLatencyTester;

class LiveDashboardLibrary final : public DashboardLibrary {
public:
    // All of them outlive it; the tester gives the group sheet's members their latency.
    LiveDashboardLibrary(ProxyEditorSheets& proxies, LiveSubscriptionPage& subscriptions, LiveRuleEditor& rules,
                         AppGraph& configuration, const ProxyLatencyTester& latency)
        : proxies_(proxies), subscriptions_(subscriptions), rules_(rules), configuration_(configuration), groups_(configuration, latency) {}

    void openAddProxy(QWidget* page) override;
    void openAddSubscription(QWidget* page) override;
    void openAddPolicyGroup(QWidget* page) override;
    void openAddRule(QWidget* page) override;
    void openAddConfiguration(QWidget* page) override;

private:
    ProxyEditorSheets& proxies_;
    LiveSubscriptionPage& subscriptions_;
    LiveRuleEditor& rules_;
    AppGraph& configuration_;
    LiveGroupCreation groups_;
};

} // namespace muvelo
