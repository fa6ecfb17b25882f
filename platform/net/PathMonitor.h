#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/Endpoint.h"
#include "platform/net/Interface.h"
#include "platform/runtime/SerialQueue.h"

namespace muvelo::platform::net {

// The host's network path as a whole.
struct Path {
    enum class Status { satisfied, unsatisfied };
    Status status = Status::unsatisfied;
    // Up and running, not loopback, with a usable address; by default-route metric, then index.
    std::vector<Interface> availableInterfaces;
    // The default routes' gateways, port 0.
    std::vector<Endpoint> gateways;
    bool supportsIPv4 = false;
    bool supportsIPv6 = false;
    bool supportsDNS = false;
    bool isExpensive = false;
    bool isConstrained = false;

    // "satisfied" or "unsatisfied".
    std::string statusName() const { return status == Status::satisfied ? "satisfied" : "unsatisfied"; }
    friend bool operator==(const Path&, const Path&) = default;
};

// Follows the path: a first update soon after start, then one per change (bursts coalesced).
// Several monitors may run at once; they share one rtnetlink watch.
class PathMonitor : public std::enable_shared_from_this<PathMonitor> {
public:
    static std::shared_ptr<PathMonitor> make();
    virtual ~PathMonitor() = default;

    virtual void setPathUpdateHandler(std::function<void(Path)> handler) = 0;
    virtual void start(runtime::SerialQueue queue) = 0;
    // No update is delivered after cancel; idempotent.
    virtual void cancel() = 0;
    // The last path delivered, if any.
    virtual std::optional<Path> currentPath() const = 0;
};

// Reads the path now (getifaddrs, the kernel's routes, the resolver configuration).
Path readCurrentPath();

}  // namespace muvelo::platform::net
