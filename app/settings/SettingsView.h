#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The settings page.
// Least version: its own issue builds the page's content; until then it shows its title.
class SettingsView : public TitledEmptyPage {
public:
    explicit SettingsView(QWidget* parent = nullptr) : TitledEmptyPage("Settings", parent) {
        setObjectName("SettingsView");
    }
};

} // namespace muvelo
