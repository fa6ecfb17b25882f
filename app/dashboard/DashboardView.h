#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The dashboard page.
// Least version: its own issue builds the page's content; until then it shows its title.
class DashboardView : public TitledEmptyPage {
public:
    explicit DashboardView(QWidget* parent = nullptr) : TitledEmptyPage("Dashboard", parent) {
        setObjectName("DashboardView");
    }
};

} // namespace muvelo
