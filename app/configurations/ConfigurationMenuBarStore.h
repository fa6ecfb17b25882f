#pragma once

#include "app/window/MenuBarManager.h"

namespace muvelo {

// The menu-bar model's reads of the configuration store and its edits through the editing services.
// Least version: the configuration model's issue reads the stored configurations, outbounds, groups and
// subscription pools and edits through its services; until then the store holds nothing.
class ConfigurationMenuBarStore final : public MenuBarStore {
public:
    std::vector<Configuration> configurations() override { return {}; }
    std::optional<Configuration> configuration(const UUID&) override { return std::nullopt; }
    Directory directory() override { return {}; }
    Pools subscriptionPools() override { return {}; }
    std::vector<Group> groups() override { return {}; }
    std::optional<Group> group(const UUID&) override { return std::nullopt; }
    std::vector<OutboundReference> effectiveMembers(const Group& group, const Pools&) override { return group.members; }
    std::optional<std::string> proxyServerAddress(const UUID&) override { return std::nullopt; }
    void updateDefault(const Configuration&, ProxyMode, std::optional<UUID>) override;
    std::string memberDisplayName(const OutboundReference& member) override { return member.text(); }
    void saveSelection(const UUID&, const std::optional<OutboundReference>&) override;
    void startRoutingPush() override;
};

} // namespace muvelo
