#pragma once

// The dashboard's plus buttons in the running app: the proxy sheet, the rule editor and the
// configuration sheet in add mode, each over the page that asked, and the child-rules switch for the
// rules' count.

#include "app/dashboard/DashboardStats.h"

namespace muvelo {

class AppGraph;
class LiveRuleEditor;
class LiveSubscriptionPage;
class ProxyEditorSheets;

class LiveDashboardLibrary final : public DashboardLibrary {
public:
    // All four outlive it.
    LiveDashboardLibrary(ProxyEditorSheets& proxies, LiveSubscriptionPage& subscriptions, LiveRuleEditor& rules,
                         AppGraph& configuration)
        : proxies_(proxies), subscriptions_(subscriptions), rules_(rules), configuration_(configuration) {}

    void openAddProxy(QWidget* page) override;
    void openAddSubscription(QWidget* page) override;
    void openAddRule(QWidget* page) override;
    void openAddConfiguration(QWidget* page) override;

private:
    ProxyEditorSheets& proxies_;
    LiveSubscriptionPage& subscriptions_;
    LiveRuleEditor& rules_;
    AppGraph& configuration_;
};

} // namespace muvelo
