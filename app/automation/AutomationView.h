#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The automation page.
// Least version: its own issue builds the page's content; until then it shows its title.
class AutomationView : public TitledEmptyPage {
public:
    explicit AutomationView(QWidget* parent = nullptr) : TitledEmptyPage("Automation", parent) {
        setObjectName("AutomationView");
    }
};

} // namespace muvelo
