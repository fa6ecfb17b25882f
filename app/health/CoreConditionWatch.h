#pragma once

// The app's reading of MuveloCore's condition (CoreCondition), each part from what tells it first: the
// control channel's silence, the heartbeat's verdict and the path monitor's word. The heartbeat's own
// cadence is unchanged: this is what the window shows meanwhile. Main actor only.

#include "app/extension/CoreCondition.h"

#include <QObject>

namespace muvelo {

class CoreResponsiveness;
class DataPlaneHeartbeat;

class CoreConditionWatch : public QObject {
    Q_OBJECT
public:
    // Both outlive the watch: the extension manager's word on whether MuveloCore answers, and the heartbeat.
    CoreConditionWatch(const CoreResponsiveness& answers, DataPlaneHeartbeat& heartbeat);

    const CoreCondition& condition() const noexcept { return condition_; }

signals:
    // Only when the condition differs.
    void changed();

private:
    void update();

    const CoreResponsiveness& answers_;
    DataPlaneHeartbeat& heartbeat_;
    CoreCondition condition_;
};

} // namespace muvelo
