#pragma once

// The system proxy endpoints that the tunnel settings in force claim; the flow entry reads them to
// recognise flows aimed at a system proxy. Nothing until the first successful application.

#include "shared/network/SystemProxyEndpoints.h"

#include <mutex>

namespace muvelo {

class SystemProxyEndpointsInForce {
public:

    SystemProxyEndpoints endpoints() const;
    void set(SystemProxyEndpoints endpoints);

private:
    mutable std::mutex lock_;
    SystemProxyEndpoints endpoints_;
};

} // namespace muvelo
