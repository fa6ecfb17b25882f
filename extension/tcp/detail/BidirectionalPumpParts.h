#pragma once

// What the files of the relay pump share.

#include "extension/tcp/BidirectionalPump.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace muvelo {

inline constexpr std::size_t pumpUpstreamReceiveMaximum = 65536;

// The bytes a copied leg may have handed its sink before their writes completed: the next chunk is
// read while the ones before are still on their way, so that the sink writes what came in one turn
// together, and a slow sink holds at most this much of the source's (nothing while it is quiet).
inline constexpr std::size_t pumpLegBudgetLeast = 2 * pumpUpstreamReceiveMaximum;
inline constexpr std::size_t pumpLegBudgetMost = 16 * pumpUpstreamReceiveMaximum;

struct PumpStopped : std::runtime_error {
    PumpStopped() : std::runtime_error("pump stopped") {}
};

// A side's failure in the stop line's words: a read of the app's flow or of the upstream, or a
// write to one of them.
inline std::string failureCause(BidirectionalPump::Side side, bool writing, std::string_view text) {
    const bool app = side == BidirectionalPump::Side::app;
    std::string cause = app ? (writing ? "flow-write-error: " : "flow-error: ")
                            : (writing ? "upstream-write-error: " : "upstream-error: ");
    return cause.append(text);
}

} // namespace muvelo
