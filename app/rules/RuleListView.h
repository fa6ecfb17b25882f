#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The rules page.
// Least version: its own issue builds the page's content; until then it shows its title.
class RuleListView : public TitledEmptyPage {
public:
    explicit RuleListView(QWidget* parent = nullptr) : TitledEmptyPage("Rules", parent) {
        setObjectName("RuleListView");
    }
};

} // namespace muvelo
