#pragma once

#include "app/uikit/TitledEmptyPage.h"

namespace muvelo {

// The connections page.
// Least version: its own issue builds the page's content; until then it shows its title.
class ConnectionsView : public TitledEmptyPage {
public:
    explicit ConnectionsView(QWidget* parent = nullptr) : TitledEmptyPage("Connections", parent) {
        setObjectName("ConnectionsView");
    }
};

} // namespace muvelo
