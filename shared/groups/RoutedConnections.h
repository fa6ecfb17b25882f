#pragma once

// The live relays that went through policy groups: held weakly so that a configuration replacement
// can ask them to re-check their route, and a member switch can interrupt the ones through the
// previous member.
// Least version: registration with passages and decision times completes it once relays register here.

#include "platform/foundation/UUID.h"
#include "shared/model/OutboundReference.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace muvelo {

class RoutedConnection {
public:
    virtual ~RoutedConnection() = default;
    // Re-decides the route against the current configuration.
    virtual void recheckRoute() = 0;
    // The member the relay's passage took in that group; none when it did not pass the group.
    virtual std::optional<OutboundReference> memberThrough(const UUID& groupID) const = 0;
    virtual void interrupt(const std::string& reason) = 0;
};

struct ProxyGroupSwitch {
    OutboundReference member;
    std::int64_t generation = 0;
    friend bool operator==(const ProxyGroupSwitch&, const ProxyGroupSwitch&) = default;
};

class RoutedConnections {
public:
    static RoutedConnections& shared();

    void hold(const std::shared_ptr<RoutedConnection>& connection);
    // Drops the entries whose relay is gone and returns the live ones, recording `replacedAt` in the
    // same hold of the lock.
    std::vector<std::shared_ptr<RoutedConnection>> liveConnections(std::int64_t replacedAt);
    // When interruption on switch is on: records the switches and interrupts the relays that went
    // through a switched group to another member. Returns the interrupted count per group (groups
    // with at least one).
    std::map<UUID, int> applySwitches(const std::unordered_map<UUID, OutboundReference>& switches,
                                      std::int64_t generation, const std::unordered_map<UUID, std::string>& names);

    // What a connection that joins late learns: the first group it passed that switched after its
    // route was decided, to a member other than the one it took; and whether its route is older
    // than the last replacement of the rules.
    struct JoinAnswer {
        std::optional<std::pair<UUID, std::string>> switchedGroup;
        bool decidedBeforeReplacement = false;
    };
    // Holds `connection` and answers in the same hold of the lock. A connection without a route
    // (`decidedAt` none) passed no group and is never told to re-decide.
    JoinAnswer join(const std::shared_ptr<RoutedConnection>& connection, std::optional<std::int64_t> decidedAt);
    // Forgets every held connection, switch and the replacement time; the interrupt flag stays.
    void clear();

    void setInterruptsOnSwitch(bool on);
    std::optional<std::int64_t> replacedAt() const;
    std::unordered_map<UUID, ProxyGroupSwitch> switches() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<RoutedConnection>> held_;
    std::unordered_map<UUID, ProxyGroupSwitch> switches_;
    std::unordered_map<UUID, std::string> switchedNames_;
    std::optional<std::int64_t> replacedAt_;
    bool interruptsOnSwitch_ = true;
};

} // namespace muvelo
