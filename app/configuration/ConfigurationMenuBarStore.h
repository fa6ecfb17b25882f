#pragma once

// The menu-bar model's reads of the configuration store (configurations, outbounds, groups, the active
// default's address) and its two edits, through the same services as the main window, recorded as from
// the menu bar. Main actor only.

#include "app/store/ModelContainer.h"
#include "app/window/MenuBarManager.h"

#include <memory>

namespace muvelo {

class ConfigurationMenuBarStore final : public MenuBarStore {
public:
    explicit ConfigurationMenuBarStore(std::shared_ptr<ModelContainer> container);

    std::vector<Configuration> configurations() override;
    std::optional<Configuration> configuration(const UUID& id) override;
    Directory directory() override;
    Pools subscriptionPools() override;
    std::vector<Group> groups() override;
    std::optional<Group> group(const UUID& id) override;
    std::vector<OutboundReference> effectiveMembers(const Group& group, const Pools& pools) override;
    std::optional<std::string> proxyServerAddress(const UUID& id) override;
    void updateDefault(const Configuration& configuration, ProxyMode mode, std::optional<UUID> proxyID) override;
    std::string memberDisplayName(const OutboundReference& member) override;
    void saveSelection(const UUID& groupID, const std::optional<OutboundReference>& selection) override;
    void startRoutingPush() override;

private:
    platform::store::ModelContext& context() { return container_->mainContext(); }
    std::shared_ptr<ModelContainer> container_;
};

} // namespace muvelo
