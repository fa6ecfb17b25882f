#pragma once

#include "app/uikit/TitledEmptyPage.h"

#include <QObject>

namespace muvelo {

// The traffic page's model, kept by the main window while other pages show, so that the page finds its
// range, scope and data again.
// Least version: the traffic page's issue gives it its report, live speed and reset; until then it holds
// nothing.
class TrafficPageModel : public QObject {
    Q_OBJECT
};

// The traffic page.
// Least version: its own issue builds the page's content; until then it shows its title.
class TrafficPageView : public TitledEmptyPage {
public:
    explicit TrafficPageView(TrafficPageModel& model, QWidget* parent = nullptr)
        : TitledEmptyPage("Traffic", parent), model_(model) {
        setObjectName("TrafficPageView");
    }
    TrafficPageModel& model() noexcept { return model_; }

private:
    TrafficPageModel& model_;
};

} // namespace muvelo
