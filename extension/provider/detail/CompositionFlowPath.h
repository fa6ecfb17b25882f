#pragma once

// The composition's made-once objects of the flow path: the routing-loop guard, the decision engine,
// the relays' route re-checks, the handlers' seams, the relay, the system-proxy hand-on and the
// intake's checks, each built over the ones before it. The extension graph owns one; without a graph
// the composition makes its own on first use and never frees it.

#include <memory>

namespace muvelo {
class ResourceCensus;
class ResourceCensusReporter;
}

namespace muvelo::ExtensionComposition::detail {

class FlowPath {
public:
    // Over the current rule store, snapshot, app identifier and fake addresses; its relays count
    // themselves in `census`, which must outlive it.
    explicit FlowPath(ResourceCensus& census);
    ~FlowPath();
    FlowPath(const FlowPath&) = delete;
    FlowPath& operator=(const FlowPath&) = delete;

    struct Parts;
    Parts& parts() noexcept { return *parts_; }

private:
    std::unique_ptr<Parts> parts_;
};

// The installed graph's flow path, else the composition's own.
FlowPath& flowPath();

// What the composition's own parts count into while no graph is installed: made on first use and
// never freed, as those parts are not.
std::shared_ptr<ResourceCensus> graphlessCensus();

// The installed graph's census reporter, else one over the census above, never freed.
std::shared_ptr<ResourceCensusReporter> censusReporter();

} // namespace muvelo::ExtensionComposition::detail
