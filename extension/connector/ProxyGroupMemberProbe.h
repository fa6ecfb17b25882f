#pragma once

// One member test the way the group's flows would go: a connection through the member (its proxy by
// the connector, or straight, by a direct entry's interface or not) to the test server, the URL test
// exchange on it, and the outcome as a result. Also the sorting of a failed test and the weight of
// a failed live connection through a proxy.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Error.h"
#include "platform/runtime/Clock.h"
#include "shared/groups/ProxyGroupProbe.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/groups/URLTestExchange.h"
#include "shared/model/ProxyProfileDTO.h"
#include "shared/model/TimeoutSettings.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace muvelo {
class ProxyConnectorPools;
}

namespace muvelo::ProxyGroupProbe {

// The group's timeout ran out before the test was done; reported as timedOut.
class TestTimedOut : public Error {
public:
    TestTimedOut() : Error("no reply within the group's timeout") {}
};

// The second request may take at most this long, and never past the group's timeout.
inline constexpr double secondRoundLimit = 3;

struct Services {
    // The proxy with its front chain filled in, read on the rule store.
    std::function<asio::awaitable<ProxyProfileDTO>(ProxyProfileDTO)> resolveProxyChain;
    // What the connection through a proxy opens within, and the session pools it opens on: required for a
    // member through a proxy. Held shared, as a test may still run when the parts that made it are gone.
    TimeoutSettings timeouts;
    std::shared_ptr<ProxyConnectorPools> pools;
    platform::runtime::Clock* clock = &platform::runtime::Clock::system();
};

// Never throws: every failure is a result with its failure and detail.
asio::awaitable<ProxyGroupTestResult> probe(Way way, URLTestExchange::Target target, double timeout,
                                            const Services& services);

ProxyGroupTestFailure testFailure(const std::exception_ptr& error, bool presentsClientIdentity);
std::string detail(const std::exception_ptr& error);
ProxyFailureWeight failureWeight(const std::exception_ptr& error);

} // namespace muvelo::ProxyGroupProbe
