#pragma once

// What the kernel itself answers about where traffic leaves, and when that answer may have changed.
// A route lookup goes through the namespace's policy rules (marks, tables of their own, as wg-quick
// sets them up), so a tunnel that only a rule reaches is seen as the kernel's packets see it, which
// no reading of the main table shows.

#include "platform/runtime/SerialQueue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo::platform::net {

enum class RouteFamily { ipv4, ipv6 };

// The link the kernel sends a public address of `family` through; none without a unicast route to
// it, or when the kernel does not answer within a second.
std::optional<std::string> egressInterface(RouteFamily family);

// Calls `changed` on `queue` after each burst of route, rule or link changes of the network namespace
// it was started in. Once it is destroyed no call begins.
class RouteChangeWatch {
public:
    static std::unique_ptr<RouteChangeWatch> start(runtime::SerialQueue queue, std::function<void()> changed);
    ~RouteChangeWatch();
    RouteChangeWatch(const RouteChangeWatch&) = delete;
    RouteChangeWatch& operator=(const RouteChangeWatch&) = delete;

    // False when the kernel's events could not be subscribed to: nothing will be told then.
    bool listening() const noexcept;

    struct State;

private:
    explicit RouteChangeWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace muvelo::platform::net
