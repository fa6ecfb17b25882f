#pragma once

// The proxy's start, and the data plane around its session, as the extension manager calls them.

#include "platform/runtime/Awaitable.h"

namespace muvelo {

// The app's is `LiveExtensionServices` (the launch's wiring); tests give fakes.
class ProxyDataPlane {
public:
    virtual ~ProxyDataPlane() = default;

    // The startup service's start through its single flight: a start in flight is joined.
    virtual asio::awaitable<void> startProxy() = 0;
    virtual void startHeartbeat() = 0;
    virtual void stopHeartbeat() = 0;
    // Returns within about 2 s, finished or abandoned.
    virtual asio::awaitable<void> collectTrafficBeforeStop() = 0;
};

// Before the app's composition hands the manager its own: no start ("no startup service"), and nothing
// done for the rest.
class UnwiredProxyDataPlane final : public ProxyDataPlane {
public:
    asio::awaitable<void> startProxy() override;
    void startHeartbeat() override {}
    void stopHeartbeat() override {}
    asio::awaitable<void> collectTrafficBeforeStop() override { co_return; }
};

} // namespace muvelo
