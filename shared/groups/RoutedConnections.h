#pragma once

// The live relays that have a route (TCP pumps, UDP flow sessions), held weakly, with the group
// switches recorded since the provider started and the generation at which the rules were last
// replaced: a switch interrupts exactly the relays that went through the group's previous member, a
// relay decided before a switch or a replacement learns it when it joins late, and a replacement asks
// every live relay to decide again.

#include "platform/foundation/UUID.h"
#include "shared/groups/ProxyGroupPassage.h"
#include "shared/model/OutboundReference.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace muvelo {

// Never called while the registry's lock is held.
class RoutedConnection {
public:
    virtual ~RoutedConnection() = default;
    // None when the relay has no route, its route passes no group, or it has ended.
    virtual std::optional<ProxyGroupPassage> passage() const = 0;
    // The route went through a member that the named group no longer uses.
    virtual void interrupt(const std::string& groupName) = 0;
    // The rules were replaced after the route was decided: decide again and act on a change.
    virtual void reconsider() = 0;
};

class RoutedConnections {
public:
    bool interruptsOnSwitch() const;
    void setInterruptsOnSwitch(bool on);

    struct Registration {
        // The first group on the passage that switched, after the decision, to another member: its id
        // and the name it had then.
        std::optional<std::pair<UUID, std::string>> switchedGroup;
        // The rules were replaced after the decision.
        bool replaced = false;
    };
    // Holds the relay (replacing an earlier entry of the same object) and answers in the same hold of
    // the lock. `decidedAt` none: the relay has no route and is never told it was replaced.
    Registration registerConnection(const std::shared_ptr<RoutedConnection>& connection,
                                    std::optional<std::uint64_t> decidedAt,
                                    const std::optional<ProxyGroupPassage>& passage);
    // By the relay's identity: callable while the relay is being destroyed.
    void forget(const RoutedConnection* connection);

    // Records the groups' new members and interrupts the live relays whose passage went through
    // another one; a relay is counted once, for the first switched group on its passage. Nothing is
    // recorded or interrupted while interruption is off. Returns the count per group that has one.
    std::map<UUID, int> groupsSwitched(const std::unordered_map<UUID, OutboundReference>& changes,
                                       std::uint64_t generation, const std::unordered_map<UUID, std::string>& names);
    // The rules were replaced at `generation`: returns the live relays, for the caller to ask to reconsider.
    std::vector<std::shared_ptr<RoutedConnection>> markReplaced(std::uint64_t generation);
    // Drops the entries of relays that are gone; returns the others.
    std::vector<std::shared_ptr<RoutedConnection>> liveConnections();
    // Forgets every relay, switch and the replacement; the interruption flag stays.
    void reset();

    std::optional<std::uint64_t> replacedAt() const;
    std::unordered_map<UUID, ProxyGroupSwitch> switches() const;

private:
    std::vector<std::shared_ptr<RoutedConnection>> liveConnectionsLocked();

    mutable std::mutex lock_;
    std::unordered_map<const RoutedConnection*, std::weak_ptr<RoutedConnection>> held_;
    std::unordered_map<UUID, ProxyGroupSwitch> switches_;
    std::unordered_map<UUID, std::string> switchedNames_;
    std::optional<std::uint64_t> replacedAt_;
    bool interruptsOnSwitch_ = true;
};

// A relay that starts with a route joins the registry: when a group on its way switched after its
// decision, it is interrupted (and a line says why, after `logPrefix`); else when the rules were
// replaced after its decision, it is asked to reconsider. `decidedAt` none: the relay has no route.
void joinRouted(RoutedConnections& registry, const std::shared_ptr<RoutedConnection>& connection,
                std::optional<std::uint64_t> decidedAt, std::string_view logPrefix = {});

} // namespace muvelo
