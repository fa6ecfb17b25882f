#include "shared/transport/TCPRelayEnding.h"

namespace muvelo {

bool TCPRelayEnding::isSettled() const {
    return failedSide.has_value() || endedWhenGivenUp.has_value() || endedStreams.contains(Side::app);
}

TCPRelayEnding::Reaction TCPRelayEnding::streamEnded(Side side) {
    if (isSettled() || endedStreams.contains(side)) return Reaction::ignore;
    if (!firstToEnd) firstToEnd = side;
    endedStreams.insert(side);
    // The app has nothing more to send: done. The upstream has nothing more: pass the end on and keep
    // relaying what the app still sends.
    return side == Side::app ? Reaction::finish : Reaction::closeAppWrite;
}

bool TCPRelayEnding::streamFailed(Side side) {
    if (isSettled()) return false;
    if (!firstToEnd) firstToEnd = side;
    failedSide = side;
    return true;
}

void TCPRelayEnding::giveUp() {
    if (!isSettled()) endedWhenGivenUp = endedStreams;
}

FlowCloseReason TCPRelayEnding::closeReason(bool upstreamLayerFailed) const {
    if (failedSide == Side::app) return FlowCloseReason::finished();
    if (failedSide == Side::upstream) return FlowCloseReason::upstreamBroke();
    if (endedStreams.contains(Side::app)) return FlowCloseReason::finished();
    if (endedWhenGivenUp && endedWhenGivenUp->contains(Side::upstream)) return FlowCloseReason::finished();
    if (upstreamLayerFailed) return FlowCloseReason::upstreamBroke();
    return FlowCloseReason::aborted();
}

} // namespace muvelo
