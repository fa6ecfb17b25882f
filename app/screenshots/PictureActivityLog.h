#pragma once

// The activity log the Activity page's pictures show: the launch's entries and a sample of the rows' hard
// cases (a long title alone, short and long details, a repeat), and nothing else.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"

#include <set>

namespace muvelo {

class ActivityLogger;

class PictureActivityLog {
public:
    // Records the sample a second after `now` (after the launch's entries) and keeps the log as it then is.
    PictureActivityLog(ActivityLogger& activity, Date now);

    // Takes away what was recorded since: the scenes' own doings (a state they set, a store they change)
    // reach the log whenever the live app gets to them, so a picture of the log would show them or not as
    // the run's timing fell.
    void restore();

private:
    ActivityLogger& activity_;
    std::set<UUID> kept_;
};

} // namespace muvelo
