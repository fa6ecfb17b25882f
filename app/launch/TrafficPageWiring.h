#pragma once

// The Traffic page's live services: its statistics through the app's traffic collector, and what it
// reads of the configuration store and the outbound directory. The model outlives the page, so the page
// finds its choices and reports again.

#include "app/traffic/TrafficPageModel.h"

#include <memory>

class QWidget;

namespace muvelo {

class AppResolver;
class AppGraph;
class TrafficPageSources;

class LiveTrafficPage {
public:
    LiveTrafficPage(AppGraph& configuration, AppResolver& resolver);
    ~LiveTrafficPage();
    QWidget* makePage();
    TrafficPageModel& model() noexcept { return *model_; }

private:
    class Statistics;
    class Sources;
    std::unique_ptr<Statistics> statistics_;
    std::unique_ptr<Sources> sources_;
    std::unique_ptr<TrafficPageModel> model_;
};

} // namespace muvelo
