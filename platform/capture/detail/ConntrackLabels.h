#pragma once

// The kill switch remembers each decided flow in its connection's conntrack labels, which rules can
// set but never clear; a new routing makes those answers stale, and this clears them over ctnetlink.

#include <cstddef>
#include <string>
#include <vector>

namespace muvelo::platform::capture::detail {

struct ConntrackLabelClearing {
    // Connections whose labels were cleared.
    std::size_t changed = 0;
    // Empty when done; else why not (no ctnetlink in this kernel, no right to change connections).
    std::string error;
};

// Clears the label bits `bits` (each 0-127) of every connection of the calling thread's network
// namespace that has one of them, leaving their other labels. Connections that end meanwhile are
// passed over.
ConntrackLabelClearing clearConntrackLabels(const std::vector<unsigned>& bits);

} // namespace muvelo::platform::capture::detail
