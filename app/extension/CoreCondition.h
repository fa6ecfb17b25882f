#pragma once

// What the window, the tray and the menu say of MuveloCore beside the extension manager's state: that
// it does not answer the app's questions (and whether the heartbeat is bringing it up again already),
// that the network is away, and that its data path stalls (the heartbeat backs off after failed
// recoveries). Made by the health watch (app/health/CoreConditionWatch.h).

namespace muvelo {

struct CoreCondition {
    bool notResponding = false;
    // The heartbeat confirmed the outage and ends and starts MuveloCore again.
    bool restarting = false;
    bool networkAway = false;
    bool stalled = false;
    friend bool operator==(const CoreCondition&, const CoreCondition&) = default;
};

} // namespace muvelo
