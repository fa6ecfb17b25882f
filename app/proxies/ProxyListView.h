#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The proxies page.
// Least version: its own issue builds the page's content; until then it shows its title.
class ProxyListView : public TitledEmptyPage {
public:
    explicit ProxyListView(QWidget* parent = nullptr) : TitledEmptyPage("Proxies", parent) {
        setObjectName("ProxyListView");
    }
};

} // namespace muvelo
