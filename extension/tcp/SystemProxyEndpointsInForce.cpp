#include "extension/tcp/SystemProxyEndpointsInForce.h"
#include "platform/runtime/Installed.h"

namespace muvelo {

SystemProxyEndpointsInForce& SystemProxyEndpointsInForce::shared() {
    return platform::runtime::InstalledSlot<SystemProxyEndpointsInForce>::currentOr([] { return new SystemProxyEndpointsInForce(); });
}

SystemProxyEndpoints SystemProxyEndpointsInForce::endpoints() const {
    std::lock_guard guard(lock_);
    return endpoints_;
}

void SystemProxyEndpointsInForce::set(SystemProxyEndpoints endpoints) {
    std::lock_guard guard(lock_);
    endpoints_ = std::move(endpoints);
}

} // namespace muvelo
