#include "shared/groups/RoutedConnections.h"

namespace muvelo {

RoutedConnections& RoutedConnections::shared() {
    static RoutedConnections* connections = new RoutedConnections();
    return *connections;
}

void RoutedConnections::hold(const std::shared_ptr<RoutedConnection>& connection) {
    std::lock_guard lock(mutex_);
    held_.push_back(connection);
}

std::vector<std::shared_ptr<RoutedConnection>> RoutedConnections::liveConnections(std::int64_t replacedAt) {
    std::vector<std::shared_ptr<RoutedConnection>> live;
    std::lock_guard lock(mutex_);
    replacedAt_ = replacedAt;
    std::vector<std::weak_ptr<RoutedConnection>> kept;
    for (const auto& weak : held_) {
        if (auto connection = weak.lock()) {
            live.push_back(std::move(connection));
            kept.push_back(weak);
        }
    }
    held_ = std::move(kept);
    return live;
}

std::map<UUID, int> RoutedConnections::applySwitches(const std::unordered_map<UUID, OutboundReference>& switches,
                                                     std::int64_t generation,
                                                     const std::unordered_map<UUID, std::string>& names) {
    std::map<UUID, int> counts;
    if (switches.empty()) return counts;
    std::vector<std::pair<std::shared_ptr<RoutedConnection>, std::string>> toInterrupt;
    {
        std::lock_guard lock(mutex_);
        if (!interruptsOnSwitch_) return counts;
        for (const auto& [group, member] : switches) {
            switches_[group] = ProxyGroupSwitch{member, generation};
            auto name = names.find(group);
            switchedNames_[group] = name != names.end() ? name->second : group.uuidString();
        }
        for (const auto& weak : held_) {
            auto connection = weak.lock();
            if (!connection) continue;
            for (const auto& [group, member] : switches) {
                auto through = connection->memberThrough(group);
                if (!through || *through == member) continue;
                ++counts[group];
                toInterrupt.emplace_back(connection, switchedNames_[group]);
                break;
            }
        }
    }
    for (auto& [connection, reason] : toInterrupt) connection->interrupt(reason);
    return counts;
}

RoutedConnections::JoinAnswer RoutedConnections::join(const std::shared_ptr<RoutedConnection>& connection,
                                                      std::optional<std::int64_t> decidedAt) {
    JoinAnswer answer;
    std::lock_guard lock(mutex_);
    held_.push_back(connection);
    if (!decidedAt) return answer;
    // The map has no order of its own: the lowest group identifier text wins, so the answer is stable.
    std::optional<std::string> bestText;
    for (const auto& [group, change] : switches_) {
        if (change.generation <= *decidedAt) continue;
        const auto through = connection->memberThrough(group);
        if (!through || *through == change.member) continue;
        const std::string text = group.uuidString();
        if (bestText && *bestText <= text) continue;
        bestText = text;
        auto name = switchedNames_.find(group);
        answer.switchedGroup.emplace(group, name != switchedNames_.end() ? name->second : text);
    }
    answer.decidedBeforeReplacement = replacedAt_ && *decidedAt < *replacedAt_;
    return answer;
}

void RoutedConnections::clear() {
    std::lock_guard lock(mutex_);
    held_.clear();
    switches_.clear();
    switchedNames_.clear();
    replacedAt_.reset();
}

void RoutedConnections::setInterruptsOnSwitch(bool on) {
    std::lock_guard lock(mutex_);
    interruptsOnSwitch_ = on;
}

std::optional<std::int64_t> RoutedConnections::replacedAt() const {
    std::lock_guard lock(mutex_);
    return replacedAt_;
}

std::unordered_map<UUID, ProxyGroupSwitch> RoutedConnections::switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
}

} // namespace muvelo
