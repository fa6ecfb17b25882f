#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The configurations page.
// Least version: its own issue builds the page's content; until then it shows its title.
class ConfigurationListView : public TitledEmptyPage {
public:
    explicit ConfigurationListView(QWidget* parent = nullptr) : TitledEmptyPage("Configurations", parent) {
        setObjectName("ConfigurationListView");
    }
};

} // namespace muvelo
