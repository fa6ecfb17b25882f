#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The activity log page.
// Least version: its own issue builds the page's content; until then it shows its title.
class ActivityView : public TitledEmptyPage {
public:
    explicit ActivityView(QWidget* parent = nullptr) : TitledEmptyPage("Activity", parent) {
        setObjectName("ActivityView");
    }
};

} // namespace muvelo
