#pragma once

// The menu-bar model's reads of the configuration store (configurations, outbounds, groups, the active
// default's address) and its two edits, through the same services as the main window, recorded as from
// the menu bar. Main actor only.

#include "app/configuration/EditingEnvironment.h"
#include "app/store/ModelContainer.h"
#include "app/window/MenuBarManager.h"

#include <functional>
#include <memory>

namespace muvelo {

class ConfigurationMenuBarStore final : public MenuBarStore {
public:
    // The group editing service's choice of a member of the group `groupID` in `context`, recorded as
    // from the menu bar; it lives above this layer, so it is handed in.
    using MemberChoice = std::function<void(platform::store::ModelContext& context, EditingEnvironment& editing,
                                            const UUID& groupID, const std::optional<OutboundReference>& member)>;

    // The edits go through `editing`, which outlives the store.
    ConfigurationMenuBarStore(std::shared_ptr<ModelContainer> container, EditingEnvironment& editing, MemberChoice chooseMember);

    std::vector<Configuration> configurations() override;
    std::optional<Configuration> configuration(const UUID& id) override;
    Directory directory() override;
    Pools subscriptionPools() override;
    std::vector<Group> groups() override;
    std::optional<Group> group(const UUID& id) override;
    std::vector<OutboundReference> effectiveMembers(const Group& group, const Pools& pools) override;
    std::optional<std::string> proxyServerAddress(const UUID& id) override;
    void updateDefault(const Configuration& configuration, ProxyMode mode, std::optional<UUID> proxyID) override;
    void chooseMember(const UUID& groupID, const std::optional<OutboundReference>& member) override;

private:
    platform::store::ModelContext& context() { return container_->mainContext(); }
    std::shared_ptr<ModelContainer> container_;
    EditingEnvironment& editing_;
    MemberChoice chooseMember_;
};

} // namespace muvelo
