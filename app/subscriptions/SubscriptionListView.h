#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The subscriptions page.
// Least version: its own issue builds the page's content; until then it shows its title.
class SubscriptionListView : public TitledEmptyPage {
public:
    explicit SubscriptionListView(QWidget* parent = nullptr) : TitledEmptyPage("Subscriptions", parent) {
        setObjectName("SubscriptionListView");
    }
};

} // namespace muvelo
