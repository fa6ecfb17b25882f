#pragma once

// What the dashboard reads of the kill switch: the apps the filter holds while MuveloCore answers for
// it, told again whenever the coordinator's state changes. Main actor only.

#include "app/dashboard/DashboardPageModel.h"

namespace muvelo {

class KillSwitchCoordinator;

class KillSwitchDashboardReading final : public DashboardKillSwitch {
public:
    // `coordinator` outlives the reading.
    explicit KillSwitchDashboardReading(KillSwitchCoordinator& coordinator) : coordinator_(coordinator) {}

    std::optional<int> heldAppCount() override;
    std::shared_ptr<void> followChanges(std::function<void()> changed) override;

private:
    KillSwitchCoordinator& coordinator_;
};

} // namespace muvelo
