#include "shared/groups/RoutedConnections.h"

#include "shared/logging/PubLog.h"

namespace muvelo {

bool RoutedConnections::interruptsOnSwitch() const {
    std::lock_guard lock(lock_);
    return interruptsOnSwitch_;
}

void RoutedConnections::setInterruptsOnSwitch(bool on) {
    std::lock_guard lock(lock_);
    interruptsOnSwitch_ = on;
}

RoutedConnections::Registration RoutedConnections::registerConnection(
    const std::shared_ptr<RoutedConnection>& connection, std::optional<std::uint64_t> decidedAt,
    const std::optional<ProxyGroupPassage>& passage) {
    Registration answer;
    std::lock_guard lock(lock_);
    held_.insert_or_assign(connection.get(), connection);
    answer.replaced = decidedAt && replacedAt_ && *decidedAt < *replacedAt_;
    if (switches_.empty() || !passage) return answer;
    std::unordered_map<UUID, OutboundReference> later;
    for (const auto& [group, change] : switches_)
        if (change.generation > passage->decidedAt) later.emplace(group, change.member);
    if (auto group = passage->firstSwitchedGroup(later)) {
        auto name = switchedNames_.find(*group);
        answer.switchedGroup.emplace(*group, name != switchedNames_.end() ? name->second : group->uuidString());
    }
    return answer;
}

void RoutedConnections::forget(const RoutedConnection* connection) {
    std::lock_guard lock(lock_);
    held_.erase(connection);
}

std::map<UUID, int> RoutedConnections::groupsSwitched(const std::unordered_map<UUID, OutboundReference>& changes,
                                                      std::uint64_t generation,
                                                      const std::unordered_map<UUID, std::string>& names) {
    std::map<UUID, int> counts;
    if (changes.empty()) return counts;
    std::vector<std::shared_ptr<RoutedConnection>> live;
    {
        std::lock_guard lock(lock_);
        if (!interruptsOnSwitch_) return counts;
        for (const auto& [group, member] : changes) {
            switches_.insert_or_assign(group, ProxyGroupSwitch{member, generation});
            if (auto name = names.find(group); name != names.end()) {
                switchedNames_.insert_or_assign(group, name->second);
            } else {
                switchedNames_.erase(group);
            }
        }
        live = liveConnectionsLocked();
    }
    for (const auto& connection : live) {
        auto passage = connection->passage();
        if (!passage) continue;
        auto group = passage->firstSwitchedGroup(changes);
        if (!group) continue;
        ++counts[*group];
        auto name = names.find(*group);
        connection->interrupt(name != names.end() ? name->second : group->uuidString());
    }
    return counts;
}

std::vector<std::shared_ptr<RoutedConnection>> RoutedConnections::markReplaced(std::uint64_t generation) {
    std::lock_guard lock(lock_);
    replacedAt_ = generation;
    return liveConnectionsLocked();
}

std::vector<std::shared_ptr<RoutedConnection>> RoutedConnections::liveConnections() {
    std::lock_guard lock(lock_);
    return liveConnectionsLocked();
}

std::vector<std::shared_ptr<RoutedConnection>> RoutedConnections::liveConnectionsLocked() {
    std::vector<std::shared_ptr<RoutedConnection>> live;
    live.reserve(held_.size());
    for (auto it = held_.begin(); it != held_.end();) {
        if (auto connection = it->second.lock()) {
            live.push_back(std::move(connection));
            ++it;
        } else {
            it = held_.erase(it);
        }
    }
    return live;
}

void RoutedConnections::reset() {
    std::lock_guard lock(lock_);
    held_.clear();
    switches_.clear();
    switchedNames_.clear();
    replacedAt_.reset();
}

std::optional<std::uint64_t> RoutedConnections::replacedAt() const {
    std::lock_guard lock(lock_);
    return replacedAt_;
}

std::unordered_map<UUID, ProxyGroupSwitch> RoutedConnections::switches() const {
    std::lock_guard lock(lock_);
    return switches_;
}

void joinRouted(RoutedConnections& registry, const std::shared_ptr<RoutedConnection>& connection,
                std::optional<std::uint64_t> decidedAt, std::string_view logPrefix) {
    // Read before the registry's lock is taken: the relay may take its own.
    const auto passage = connection->passage();
    const auto answer = registry.registerConnection(connection, decidedAt, passage);
    if (answer.switchedGroup) {
        const std::string& name = answer.switchedGroup->second;
        PubLog::flow().infoDeferred([&] {
            return std::string(logPrefix) + "A connection whose route was decided before policy group \"" + name +
                   "\" was switched joined after it \u2014 interrupted";
        });
        connection->interrupt(name);
        return;
    }
    if (answer.replaced) connection->reconsider();
}

} // namespace muvelo
