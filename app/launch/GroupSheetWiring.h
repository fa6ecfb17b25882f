#pragma once

// The policy group sheet opened from outside the Policy Groups page: from the dashboard's plus, a
// group made from scratch; from a subscription's row, preset to take that subscription's nodes. Both
// over the store's main context and the app's directory, their members' latency read from what
// MuveloCore reports of the groups and from the app's tester.

#include "app/subscriptions/SubscriptionPageServices.h"

#include <QString>

class QWidget;

namespace muvelo {

class AppGraph;
class ProxyLatencyTester;

// The group sheet's test URL placeholder: the user's test URL, else the built-in one.
QString groupSheetTestURLPlaceholder();

class LiveGroupCreation final : public SubscriptionGroupCreation {
public:
    // The configuration and the tester outlive this.
    LiveGroupCreation(AppGraph& configuration, const ProxyLatencyTester& latency) : configuration_(configuration), latency_(latency) {}
    void openCreateGroup(const UUID& subscription, QWidget* page) override;
    // The add sheet over `page`; nothing without a configuration store.
    void openAddGroup(QWidget* page);

private:
    AppGraph& configuration_;
    const ProxyLatencyTester& latency_;
};

} // namespace muvelo
