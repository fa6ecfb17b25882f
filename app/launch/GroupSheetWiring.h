#pragma once

// The policy group sheet opened from outside the Policy Groups page: from a subscription's row, preset
// to take that subscription's nodes, over the store's main context and the app's directory.

#include "app/subscriptions/SubscriptionPageServices.h"

#include <QString>

class QWidget;

namespace muvelo {

class AppGraph;

// The group sheet's test URL placeholder: the user's test URL, else the built-in one.
QString groupSheetTestURLPlaceholder();

class LiveGroupCreation final : public SubscriptionGroupCreation {
public:
    // The configuration outlives this.
    explicit LiveGroupCreation(AppGraph& configuration) : configuration_(configuration) {}
    void openCreateGroup(const UUID& subscription, QWidget* page) override;

private:
    AppGraph& configuration_;
};

} // namespace muvelo
