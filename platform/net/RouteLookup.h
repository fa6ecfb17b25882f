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

// The kernel's answer for a public address: the link it sends it through, none when no unicast route
// reaches it (unreachable, a blackhole, a prohibiting rule).
struct EgressAnswer {
    std::optional<std::string> interfaceName;
    friend bool operator==(const EgressAnswer&, const EgressAnswer&) = default;
};
// The answer for a public address of `family`; none when the kernel could not be asked or did not
// answer within a second.
std::optional<EgressAnswer> egressInterface(RouteFamily family);

// Calls `changed` on `queue` after each burst of route, rule or link changes of the network namespace
// it was started in. Once it is destroyed no call begins, and its destruction waits for a call in flight
// to end, unless it is destroyed from inside that call.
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
