#pragma once

// What the end of one stream, the failure of one side or giving the relay up means for a TCP relay as a
// whole, and the reason the app's flow is closed with. The first event that settles the ending wins.
// No lock of its own: the relay pump calls it under its state lock.

#include "shared/traffic/FlowCloseReason.h"

#include <optional>
#include <set>

namespace muvelo {

struct TCPRelayEnding {
    using Side = FlowCloseReason::RelaySide;
    enum class Reaction { ignore, closeAppWrite, finish };

    std::set<Side> endedStreams;
    std::optional<Side> failedSide;
    std::optional<Side> firstToEnd;
    std::optional<std::set<Side>> endedWhenGivenUp;

    bool isSettled() const;
    Reaction streamEnded(Side side);
    // True when the relay must now finish.
    bool streamFailed(Side side);
    void giveUp();
    FlowCloseReason closeReason(bool upstreamLayerFailed) const;

    friend bool operator==(const TCPRelayEnding&, const TCPRelayEnding&) = default;
};

} // namespace muvelo
