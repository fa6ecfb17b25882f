#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The policy groups page.
// Least version: its own issue builds the page's content; until then it shows its title.
class ProxyGroupListView : public TitledEmptyPage {
public:
    explicit ProxyGroupListView(QWidget* parent = nullptr) : TitledEmptyPage("Policy Groups", parent) {
        setObjectName("ProxyGroupListView");
    }
};

} // namespace muvelo
