#pragma once

// The lane of a flow's meter that bytes are counted on: the flow's route, or a direct send made
// instead of the route (DNS left with the resolver the app asked, a private destination).
// Least version: the filter-miss lane with its default route, and the meter's lanes beside the
// route's own, complete it.

namespace muvelo {

enum class TrafficLane { route, directInstead };

} // namespace muvelo
