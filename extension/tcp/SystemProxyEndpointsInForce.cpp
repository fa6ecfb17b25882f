#include "extension/tcp/SystemProxyEndpointsInForce.h"

namespace muvelo {

SystemProxyEndpoints SystemProxyEndpointsInForce::endpoints() const {
    std::lock_guard guard(lock_);
    return endpoints_;
}

void SystemProxyEndpointsInForce::set(SystemProxyEndpoints endpoints) {
    std::lock_guard guard(lock_);
    endpoints_ = std::move(endpoints);
}

} // namespace muvelo
